// The file device of "-o". Byte k of the device file stands for flash
// address k; the file starts as erased flash, all 0xFF.
#include "drivers/file_device.h"

#include <cstring>

#include "base/globals.h"
#include "base/image_stream.h"
#include "base/output.h"
#include "platform/own_file.h"

namespace {

constexpr char DEVICE_FILE_NAME[] = "0f6ffc79";
constexpr uint32_t FILL_PIECE = 1024;
// One read or write request of the file stays below 64 KB.
constexpr uint32_t MAX_REQUEST = 65536;
// A DOS file position is a signed 32-bit number.
constexpr uint32_t LAST_POSITION = 0x7FFFFFFF;

// The device file, shared by every adapter of the run: one record for the
// run, of the driver's own.
struct FileDevice {
    FILE* file;   // null while closed
    bool failed;  // it could not be made
};
FileDevice s_Device;

// An error report in the program's own words: the C libraries of the two
// binaries describe the same failure differently.
void report(const char* text, const char* what) { fprintf(stderr, "%s: %s %s\n", text, what, DEVICE_FILE_NAME); }

// Writes what the stream holds, so that a full disk fails the write that
// filled it and not a close at exit.
bool written_out(size_t written, uint32_t length) { return written == length && fflush(s_Device.file) == 0; }

int create_device_file() {
    // The name is the program's own: an old device file goes, a link or
    // anything else at the name stays.
    const int kind = own_file_kind(DEVICE_FILE_NAME);
    if (kind == FILE_REGULAR || kind == FILE_TOO_LARGE) remove(DEVICE_FILE_NAME);
    s_Device.file = create_own_file(DEVICE_FILE_NAME, "w+b");
    if (s_Device.file == nullptr) {
        if (kind == FILE_LINK) print("%s is a link; it is kept\n", DEVICE_FILE_NAME);
        report("The following error occurred", "cannot create");
        print("fopen x\n");
        return -1;
    }
    uint8_t fill[FILL_PIECE];
    memset(fill, 0xFF, sizeof fill);
    uint32_t remaining = g_OutputFileSize;
    long position = 0;
    while (remaining != 0) {
        const uint32_t n = remaining < FILL_PIECE ? remaining : FILL_PIECE;
        if (!written_out(fwrite(fill, 1, n, s_Device.file), n)) {
            report("write fail.", "cannot write");
            print("fwrite x\n");
            return -1;
        }
        remaining -= n;
        position += n;
        if (fseek(s_Device.file, position, SEEK_SET) != 0) {
            report("seek fail.", "cannot position in");
            print("fseek x\n");
            return -1;
        }
    }
    return 0;
}

// Positions the device file; a closed file fails like a failed seek.
bool seek_device(uint32_t address) {
    return s_Device.file != nullptr && address <= LAST_POSITION && fseek(s_Device.file, (long)address, SEEK_SET) == 0;
}

// Writes length bytes of 0xFF at address.
int fill_erased(uint32_t address, uint32_t length) {
    if (!seek_device(address)) {
        report("seek fail", "cannot position in");
        return -1;
    }
    uint8_t fill[FILL_PIECE];
    memset(fill, 0xFF, sizeof fill);
    for (uint32_t done = 0; done < length;) {
        const uint32_t n = length - done < FILL_PIECE ? length - done : FILL_PIECE;
        if (!written_out(fwrite(fill, 1, n, s_Device.file), n)) {
            report("write fail", "cannot write");
            return -1;
        }
        done += n;
    }
    return 0;
}

// The length of the device file, or -1.
long device_length() {
    if (s_Device.file == nullptr || fseek(s_Device.file, 0, SEEK_END) != 0) return -1;
    return ftell(s_Device.file);
}

// Sets the bytes [address, address + length) that the file holds to 0xFF.
// An erase does not lengthen the file: its size is the one chosen with -o.
int erase_in_file(uint32_t address, uint32_t length) {
    const long file_end = device_length();
    if (file_end < 0) {
        report("seek fail", "cannot position in");
        return -1;
    }
    if (address >= (uint32_t)file_end) return 0;
    const uint32_t held = (uint32_t)file_end - address;
    return fill_erased(address, length < held ? length : held);
}

}  // namespace

int file_probe(AdapterInfo* adapter, FlashInfo* flash) {
    if (s_Device.file == nullptr && !s_Device.failed && create_device_file() != 0) s_Device.failed = true;
    if (s_Device.failed) return -1;
    // Identification asks the adapter's own chip, through its own driver.
    return adapter->driver->op_probe(adapter, flash);
}

bool file_device_failed() { return s_Device.failed; }

int file_close(AdapterInfo*, FlashInfo*) {
    // fclose releases the stream even when it reports a failure, so the
    // handle is forgotten in every case: a second close must not touch it.
    if (s_Device.file == nullptr) return 0;
    const int result = fclose(s_Device.file);
    s_Device.file = nullptr;
    if (result == 0) return 0;
    report("write fail", "cannot write");
    return -1;
}

int file_read(AdapterInfo*, FlashInfo*, uint32_t address, uint8_t* destination, uint32_t length) {
    if (length == 0) return 0;
    if (!seek_device(address) || length >= MAX_REQUEST || fread(destination, 1, length, s_Device.file) < length) {
        report("seek fail", "cannot read");
        return -1;
    }
    return 0;
}

int file_write(AdapterInfo*, FlashInfo*, uint32_t address, const uint8_t* source, uint32_t length) {
    if (length == 0) return 0;
    // Bytes the file does not hold yet are erased flash: a write past its
    // end fills the gap with 0xFF, as the writes skip 0xFF bytes.
    const long file_end = device_length();
    if (file_end >= 0 && (uint32_t)file_end < address && fill_erased(file_end, address - (uint32_t)file_end) != 0)
        return -1;
    if (!seek_device(address)) {
        report("seek fail", "cannot position in");
        return -1;
    }
    if (length >= MAX_REQUEST || !written_out(fwrite(source, 1, length, s_Device.file), length)) {
        report("write fail", "cannot write");
        return -1;
    }
    return 0;
}

void file_device_wrap(AdapterInfo* adapter) {
    static const FlashOps file_ops = {file_probe, file_close, file_read, file_write, nullptr, nullptr, file_erase,
                                      nullptr,    nullptr,    nullptr,   nullptr};
    FlashOps& ops = adapter->ops;
    ops = file_ops;
    ops.op_reset = adapter->driver->op_reset;
}

int file_erase(AdapterInfo*, FlashInfo* flash, const EraseUnit* unit, uint32_t address) {
    if (unit->size == 0) return erase_in_file(0, flash->size);
    return erase_in_file(address & ~(unit->size - 1), unit->size);
}
