// The erase, program and verify engine. Every piece that goes to a flash is
// read back and compared; a call succeeds only when every byte asked for is
// in the flash.
#include "commands/engine.h"

#include <cstdio>
#include <cstring>

#include "adapters/update.h"
#include "base/globals.h"
#include "base/image_stream.h"
#include "base/output.h"
#include "commands/autoload.h"
#include "image/image_file.h"
#include "platform/flat.h"
#include "platform/pc.h"
#include "spi/spi.h"

namespace {

// Section lengths are raised to this unit, so a request may run up to one
// unit short of bytes past the end of its file.
constexpr uint32_t SECTION_UNIT = 16;

struct ProtectRequest {
    uint32_t address;
    uint32_t length;
};

enum class WritePath { update, erase_first };

uint32_t round_up4(uint32_t n) { return (n + 3) & ~uint32_t{3}; }

uint32_t transfer_unit(const FlashInfo* flash) { return uint32_t{flash->io_unit} * 4; }

// Interrupts stay off from the start of the write loop to the return.
void begin_write_run() {
    pc_disable_interrupts();
    enable_a20();
}

int16_t end_write_run(int16_t result) {
    pc_enable_interrupts();
    return result;
}

// A failed seek would let the wrong bytes be written and then verified
// against themselves.
bool position_image(uint32_t file_offset) {
    return g_ImageFile.file != nullptr && seek_image_stream(g_ImageFile.file, (long)file_offset, SEEK_SET) == 0;
}

void image_read_failed(uint32_t address) { print("Image file read failed at %5.5lX\n", (unsigned long)address); }

// Reads the next piece of the image file, at most limit bytes, into
// g_ImageBuffer. Returns its
// length raised to a multiple of 4 (the raise filled with 0xFF, the value of
// erased flash), 0 at a proper end, or -1 when the file fails or ends before
// the bytes it was asked for.
int64_t read_image_piece(uint32_t address, int64_t remaining, uint32_t allowed_shortfall, uint32_t limit) {
    const uint32_t want = remaining < limit ? (uint32_t)remaining : limit;
    const size_t got = fread(g_ImageBuffer, 1, want, g_ImageFile.file);
    if (got < want && (ferror(g_ImageFile.file) || remaining - (int64_t)got > allowed_shortfall)) {
        image_read_failed(address);
        return -1;
    }
    if (got == 0) return 0;
    const uint32_t piece = round_up4((uint32_t)got);
    memset(g_ImageBuffer + got, 0xFF, piece - got);
    return piece;
}

// Pieces of a read-modify-write end where the next begins on a 16 KB flash
// boundary: a piece that ended inside a sector would leave the rest of the
// sector to the next piece, and that sector would be erased, journaled and
// programmed back twice. A start that is not a multiple of 4 keeps whole
// pieces, whose raise to 4 bytes must not reach into the next one.
uint32_t piece_limit(uint32_t address) {
    return address % 4 == 0 ? IMAGE_BUFFER_SIZE - address % IMAGE_BUFFER_SIZE : IMAGE_BUFFER_SIZE;
}

void report_difference(uint32_t unit_address, const uint8_t* expected, const uint8_t* found, uint32_t n,
                       uint32_t k, WritePath path) {
    if (path == WritePath::update)
        print("Verify failed at %5.5lX, io_size %X\n Expecting:", (unsigned long)(unit_address + k), (unsigned)n);
    else
        print("Verify failed at %5.5lX\n Expecting:", (unsigned long)(unit_address + k));
    dump_bytes(expected + k, (int16_t)(n - k));
    print("\nBut found:\n");
    dump_bytes(found + k, (int16_t)(n - k));
    print("\n");
}

// Reads the piece back in transfer units into the adapter's work buffer and
// compares it with what was meant to be written.
int verify_piece(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, const uint8_t* expected, uint32_t piece,
                 WritePath path) {
    const uint32_t unit = transfer_unit(flash);
    uint8_t* found = adapter->work_buffer;
    if (unit == 0 || found == nullptr || unit > adapter->work_buffer_size) {
        print("Read failed at %5.5lX\n", (unsigned long)address);
        return -1;
    }
    for (uint32_t offset = 0; offset < piece; offset += unit) {
        const uint32_t n = piece - offset < unit ? piece - offset : unit;
        const uint32_t at = address + offset;
        if (adapter->ops.op_read(adapter, flash, at, found, n) != 0) {
            print("Read failed at %5.5lX\n", (unsigned long)at);
            return -1;
        }
        if (path == WritePath::erase_first)
            print("Verify\r");
        else if (mode_is(MODE_VERBOSE))
            print("Verify       at %5.5lX \r", (unsigned long)at);
        const uint8_t* diff = first_difference(expected + offset, found, n);
        if (diff != nullptr) {
            report_difference(at, expected + offset, found, n, (uint32_t)(diff - (expected + offset)), path);
            return -1;
        }
    }
    return 0;
}

// Asks the flash to write-protect the range; the outcome is reported but
// does not change the result of the write.
void protect_range(AdapterInfo* adapter, FlashInfo* flash, uint32_t address) {
    print("Protecting....!!");
    ProtectRequest request{address, g_ImageFile.size};
    int status = 0;
    if (adapter->ops.op_control != nullptr) status = adapter->ops.op_control(adapter, flash, 4, &request);
    if (status == 0)
        print("ok!!\n");
    else
        print("failed!!\n");
}

int16_t erase_only(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, uint32_t length) {
    if (mode_is(MODE_VERBOSE)) print("Erasing...\n");
    // Any non-zero result is a failed erase, not only -1.
    if (adapter->ops.op_erase_range(adapter, flash, address, length) != 0) {
        print("Oops!! Erase Failed!! Call Help!!\n");
        return -1;
    }
    if (verify_erased(adapter, flash, address, length) != 0) return -1;
    if (mode_is(MODE_VERBOSE)) {
        print("Bravo!! Erase Successful!!\n");
        print("Erase Only. Gotta go now.\n");
    }
    if (family_of(adapter) != 3) check_autoload_present(adapter, flash);
    return 0;
}

}  // namespace

const uint8_t* first_difference(const uint8_t* a, const uint8_t* b, uint32_t count) {
    if (memcmp(a, b, count) == 0) return nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        if (a[i] != b[i]) return a + i;
    }
    return nullptr;
}

namespace {

void print_characters(const uint8_t* line) {
    print(" ");
    for (int i = 0; i < 16; ++i) print("%c", (int)line[i]);
    print("\n");
}

}  // namespace

void dump_bytes(const uint8_t* bytes, int16_t count) {
    print(" ");
    print("\n");
    for (int j = 0; j < count; ++j) {
        if (j > 0 && j % 16 == 0) print_characters(bytes + j - 16);
        print("%2.2X ", (unsigned)bytes[j]);
    }
    if (count > 0 && count % 16 == 0) print_characters(bytes + count - 16);
    print("\n");
}

int16_t program_and_verify(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, uint32_t file_offset,
                           uint32_t length, uint16_t flags) {
    g_ProgramAtHeaderSlot = (address == 0x20000 || address == 0xA0000) ? 1 : 0;
    if (mode_is(MODE_OPT_E)) return erase_only(adapter, flash, address, length);

    const bool from_file = (flags & PROGRAM_FROM_FILE) != 0;
    if (from_file && !position_image(file_offset)) {
        image_read_failed(address);
        return -1;
    }
    // Staged data is one piece and must fit the staging buffer.
    if (!from_file && length > IMAGE_BUFFER_SIZE) {
        print("RMW failed at %5.5lX\n", (unsigned long)address);
        return -1;
    }

    const int family = family_of(adapter);
    // On a chip without sector protection the step would poll its 100000
    // times for an answer that never comes, about 2 s of bus time per write.
    if ((family == 4 || family == 5 || family == 6) && spi_protects_by_sector(flash))
        spi_unprotect_sector(adapter, flash, address);

    begin_write_run();
    uint32_t current = address;
    int64_t remaining = length;  // wide enough for any u32 length
    while (remaining > 0) {
        uint32_t piece;
        if (from_file) {
            const int64_t got = read_image_piece(current, remaining, SECTION_UNIT - 1, piece_limit(current));
            if (got < 0) return end_write_run(-1);
            if (got == 0) break;
            piece = (uint32_t)got;
        } else {
            piece = round_up4((uint32_t)remaining);
        }
        if (adapter->ops.op_update(adapter, flash, current, g_ImageBuffer, piece, g_WorkBuffer) != 0) {
            print("RMW failed at %5.5lX\n", (unsigned long)current);
            return end_write_run(-1);
        }
        if (verify_piece(adapter, flash, current, g_ImageBuffer, piece, WritePath::update) != 0)
            return end_write_run(-1);
        current += piece;
        remaining -= piece;
    }
    if (flags & PROGRAM_PROTECT) protect_range(adapter, flash, address);
    return end_write_run(0);
}

int16_t erase_program_verify(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, uint16_t flags) {
    print("Erasing...\n");
    if (adapter->ops.op_erase_range(adapter, flash, address, g_ImageFile.size) != 0) {
        print("Oops!! Erase Failed!! Call Help!!\n");
        return -1;
    }
    // Only an erase-only run reports the erase as its result; a write reads
    // every byte back after programming it.
    if (mode_is(MODE_OPT_E) && verify_erased(adapter, flash, address, g_ImageFile.size) != 0) return -1;
    print("Bravo!! Erase Successful!!\n");
    if (mode_is(MODE_OPT_E)) {
        print("Erase Only. Gotta go now.\n");
        return 1;
    }
    if (!position_image(0)) {
        image_read_failed(address);
        return -1;
    }

    const uint32_t unit = transfer_unit(flash);
    uint32_t current = address;
    int64_t remaining = g_ImageFile.size;
    begin_write_run();
    while (remaining > 0) {
        // The size is the file's own length: every byte of it must arrive.
        const int64_t got = read_image_piece(current, remaining, 0, IMAGE_BUFFER_SIZE);
        if (got <= 0) return end_write_run(-1);
        const uint32_t piece = (uint32_t)got;
        for (uint32_t offset = 0; offset < piece; offset += unit) {
            const uint32_t n = piece - offset < unit ? piece - offset : unit;
            // The range was just erased: its 0xFF bytes need no programming.
            if (unit == 0 || program_changes(adapter, flash, current + offset, g_ImageBuffer + offset, nullptr, n) != 0) {
                print("Write failed at %5.5lX\n", (unsigned long)(current + offset));
                return end_write_run(-1);
            }
            print("       Write at %5.5lX\r", (unsigned long)(current + offset));
        }
        if (verify_piece(adapter, flash, current, g_ImageBuffer, piece, WritePath::erase_first) != 0)
            return end_write_run(-1);
        current += piece;
        remaining -= piece;
    }
    pc_enable_interrupts();
    if (flags & PROGRAM_PROTECT) protect_range(adapter, flash, address);
    print("Data is flashed perfectly!!\n");
    return 0;
}

int16_t program_file(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, uint32_t file_offset,
                     uint16_t flags) {
    FILE* file = open_image_stream(g_ScratchText, "rb");
    // The image file has one owner; the stream it replaces is closed.
    if (g_ImageFile.file != nullptr && g_ImageFile.file != file) fclose(g_ImageFile.file);
    g_ImageFile.file = file;
    print("Incoming file is %s\n", g_ScratchText);
    if (file == nullptr) {
        print("Incoming file not found %s\n", g_ScratchText);
        exit_program(1);
    }
    long length = -1;
    if (seek_image_stream(file, 0, SEEK_END) == 0) length = tell_image_stream(file);
    if (length < 0 || (uint64_t)length > UINT32_MAX || seek_image_stream(file, 0, SEEK_SET) != 0) {
        image_read_failed(address);
        return -1;
    }
    g_ImageFile.size = (uint32_t)length;
    print("Incoming file size is 0x%8lx\n", (unsigned long)length);
    return program_and_verify(adapter, flash, address, file_offset, (uint32_t)length, flags);
}
