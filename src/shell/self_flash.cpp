// A copy of the program that carries an image behind its own file. The
// copy's state lives in the marker below, which the preparation runs
// overwrite in the file with a record:
//   byte 0     0 (the marker now reads as an empty text)
//   bytes 1-4  length of the program file = self_flash_base
//   bytes 5-8  file offset of the marker + 1
//   bytes 9-   "size wroted", then "got parasite", with their zeros
#include "shell/self_flash.h"

#include <cstring>

#include "base/buffers.h"
#include "base/globals.h"
#include "base/image_stream.h"
#include "base/options.h"
#include "image/image_file.h"
#include "platform/own_file.h"
#include "shell/options.h"
#include "shell/startup.h"

namespace {

constexpr size_t MARKER_LENGTH = 42;
constexpr uint32_t RECORD_SIZE = 25;
constexpr uint32_t RECORD_BASE = 1;
constexpr uint32_t RECORD_POSITION = 5;
constexpr uint32_t RECORD_STATE = 9;
constexpr char STATE_SIZE_WROTED[] = "size wroted";
constexpr char STATE_GOT_PARASITE[] = "got parasite";

// Not const, so the compiler keeps it in initialised data and cannot fold
// its length. It must be the only copy of these bytes in the program file:
// the search below looks for this very array rather than a second literal.
char g_SelfFlashMarker[64] = "SfX#$R%**()ajslfjlkjozu%^x98s;ljdkfxjkhglf";

const char* g_OwnPath = "";  // the program's own file, resolved

uint32_t record_word(uint32_t offset) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(g_SelfFlashMarker) + offset;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put_word(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(value >> (8 * i));
}

bool state_is(const char* state) {
    return strcmp(g_SelfFlashMarker + RECORD_STATE, state) == 0;
}

// Second preparation run: arms the copy once an image has been appended.
int arm_copy(FILE* file, long length) {
    if (length <= long(record_word(RECORD_BASE))) {  // nothing appended yet
        fclose(file);
        return -1;
    }
    // The stored position must still hold this record: a file that was
    // rebuilt or is not our own must not get the state written into it.
    uint32_t record_at = record_word(RECORD_POSITION) - RECORD_BASE;
    uint8_t found[RECORD_STATE + sizeof STATE_SIZE_WROTED];
    bool same = fseek(file, long(record_at), SEEK_SET) == 0 && fread(found, 1, sizeof found, file) == sizeof found &&
                memcmp(found, g_SelfFlashMarker, sizeof found) == 0;
    fclose(file);
    if (!same) return -1;
    uint32_t state_at = record_at + RECORD_STATE;
    if (replace_file_bytes(g_OwnPath, state_at, STATE_GOT_PARASITE, sizeof STATE_GOT_PARASITE) != 0) return -1;
    fprintf(stdout, "got parasite");
    return 0;
}

// First preparation run: writes the record over the marker.
int prepare_copy(FILE* file, long length) {
    long marker_at = find_self_flash_marker(file);
    fclose(file);
    if (marker_at < 0) return -1;
    // The record overwrites the first 25 marker bytes; the rest of the
    // buffer keeps the marker's own bytes, like the 17 after the record.
    uint8_t* record = g_ImageBuffer;
    memcpy(record, g_SelfFlashMarker, RECORD_SIZE);
    record[0] = 0;
    put_word(record + RECORD_BASE, uint32_t(length));
    put_word(record + RECORD_POSITION, uint32_t(marker_at) + 1);
    memcpy(record + RECORD_STATE, STATE_SIZE_WROTED, sizeof STATE_SIZE_WROTED);
    if (replace_file_bytes(g_OwnPath, uint32_t(marker_at), record, RECORD_SIZE) != 0) return -1;
    fprintf(stdout, "size wroted");
    return 0;
}

}  // namespace

// File offset of the marker, searched in pieces of the image buffer; the
// last 42 bytes of each piece stay in front of the next one, so a marker
// that crosses a piece boundary is found too. -1 when there is none.
long find_self_flash_marker(FILE* file) {
    const size_t length = strlen(g_SelfFlashMarker);
    size_t kept = 0;
    long buffer_start = 0;  // file offset of g_ImageBuffer[0]
    if (fseek(file, 0, SEEK_SET) != 0) return -1;
    for (;;) {
        size_t n = fread(g_ImageBuffer + kept, 1, IMAGE_BUFFER_SIZE - kept, file);
        if (n == 0) return -1;
        size_t filled = kept + n;
        for (size_t i = 0; i + length <= filled; ++i) {
            if (memcmp(g_ImageBuffer + i, g_SelfFlashMarker, length) == 0) return buffer_start + long(i);
        }
        kept = filled < length ? filled : length;
        memmove(g_ImageBuffer, g_ImageBuffer + filled - kept, kept);
        buffer_start += long(filled - kept);
    }
}

int check_self_flash(int* argc, char** argv) {
    bool sfx = false;
    int at = find_option(*argc - 1, argv + 1, "--sfx");
    if (at >= 0) {
        remove_argument(argc, argv, at + 1);
        sfx = true;
    }
    g_OwnPath = own_file_path(argv[0]);
    set_own_file(base_name(argv[0]), g_OwnPath, stream_identity);

    if (strlen(g_SelfFlashMarker) == MARKER_LENGTH) {
        if (!sfx) return -1;
    } else if (state_is(STATE_GOT_PARASITE)) {
        mode_set(MODE_SELF_FLASH);
        self_flash_base = record_word(RECORD_BASE);
        fprintf(stdout, "got parasite\n");
        fprintf(stdout, "%lx %lx\n", (unsigned long)record_word(RECORD_BASE),
                (unsigned long)record_word(RECORD_POSITION));
        return -1;
    } else if (!state_is(STATE_SIZE_WROTED)) {
        return -1;
    }

    // The running file cannot be opened for update here: it is read, and
    // its bytes are replaced by renaming an updated copy over it.
    if (g_OwnPath[0] == 0) return -1;
    FILE* file = fopen(g_OwnPath, "rb");
    if (file == nullptr) return -1;
    if (fseek(file, 0, SEEK_END) != 0) {
        fclose(file);
        return -1;
    }
    long length = ftell(file);
    if (length < 0 || uint64_t(length) > UINT32_MAX) {  // long may have 32 bits
        fclose(file);
        return -1;
    }
    if (state_is(STATE_SIZE_WROTED)) return arm_copy(file, length);
    return prepare_copy(file, length);
}
