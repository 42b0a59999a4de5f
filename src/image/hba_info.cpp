// Reading "hba_info.txt": the keys are looked for in a fixed order, each one
// after the value of the one before.
#include "image/hba_info.h"

#include <cstring>

#include "base/buffers.h"
#include "base/globals.h"
#include "base/image_stream.h"
#include "base/output.h"
#include "image/image_file.h"

constexpr uint32_t HBA_INFO_TEXT_CAPACITY = IMAGE_BUFFER_SIZE - HBA_INFO_TEXT_OFFSET - 1;  // and a NUL

// The value after `key`: blanks and '=' skipped, up to the first of `stops`
// or the end of the text. Returns where the next key is looked for, or
// nullptr when the key is not there.
static const char* skip_key_value(const char* from, const char* end, const char* key, const char* stops) {
    const char* p = strstr(from, key);
    if (p == nullptr) return nullptr;
    p += strlen(key);
    while (*p == ' ' || *p == '=') ++p;
    while (*p != '\0' && strchr(stops, *p) == nullptr) ++p;
    return p + 2 < end ? p + 2 : end;  // past the line end, never past the text
}

void read_hba_info(AdapterInfo*, FlashInfo*, uint8_t*) {
    FILE* file = open_image_stream("hba_info.txt", "r");
    if (file == nullptr) {
        if (mode_is(MODE_VERBOSE)) print("Skip User Defined Hba Info\n");
        return;
    }
    seek_image_stream(file, 0, SEEK_END);
    long length = tell_image_stream(file);
    // A longer file is cut to the text area; the keys come first anyway.
    uint32_t wanted = HBA_INFO_TEXT_CAPACITY;
    if (length < (long)wanted) wanted = length > 0 ? (uint32_t)length : 0;
    char* text = (char*)g_ImageBuffer + HBA_INFO_TEXT_OFFSET;
    memset(text, 0, wanted + 1);
    seek_image_stream(file, 0, SEEK_SET);
    size_t got = fread(text, 1, wanted, file);
    fclose(file);  // read once per adapter: no handle is kept
    text[got] = '\0';
    const char* end = text + got;

    // A missing key ends the search: the later keys are not looked for.
    const char* next = skip_key_value(text, end, "SERIAL_NUMBER", " =");
    if (next != nullptr) next = skip_key_value(next, end, "MODEL", " =\r\n");
    if (next != nullptr && strstr(next, "MAX_PARTITIONS") != nullptr) print("max partition recorded\n");
}
