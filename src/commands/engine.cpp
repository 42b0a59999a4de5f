// The erase, program and verify engine. Every piece that goes to a flash is
// read back and compared; a call succeeds only when every byte asked for is
// in the flash.
#include "commands/engine.h"

#include <cstdio>
#include <cstring>

#include "families/family.h"
#include "flash/engine.h"
#include "base/globals.h"
#include "base/image_stream.h"
#include "base/output.h"
#include "commands/autoload.h"
#include "commands/update/plan_record.h"
#include "image/image_file.h"
#include "platform/flat.h"
#include "platform/pc.h"

namespace {

// Section lengths are raised to this unit, so a request may run up to one
// unit short of bytes past the end of its file.
constexpr uint32_t SECTION_UNIT = 16;

// Interrupts stay off from the start of the write loop to the return.
void begin_write_run() {
    pc_disable_interrupts();
    enable_a20();
}

int16_t end_write_run(int16_t result) {
    pc_enable_interrupts();
    return result;
}

void report_difference(uint32_t unit_address, const uint8_t* expected, const uint8_t* found, uint32_t n,
                       uint32_t k, bool io_size) {
    if (io_size)
        print("Verify failed at %5.5lX, io_size %X\n Expecting:", (unsigned long)(unit_address + k), (unsigned)n);
    else
        print("Verify failed at %5.5lX\n Expecting:", (unsigned long)(unit_address + k));
    dump_bytes(expected + k, (int16_t)(n - k));
    print("\nBut found:\n");
    dump_bytes(found + k, (int16_t)(n - k));
    print("\n");
}

void update_differs(uint32_t at, const uint8_t* expected, const uint8_t* found, uint32_t n, uint32_t k) {
    report_difference(at, expected, found, n, k, true);
}

void erase_first_differs(uint32_t at, const uint8_t* expected, const uint8_t* found, uint32_t n, uint32_t k) {
    report_difference(at, expected, found, n, k, false);
}

const WriteReport UPDATE_REPORT = {nullptr, nullptr, nullptr, update_differs, nullptr};
const WriteReport VERBOSE_UPDATE_REPORT = {"       Write at %5.5lX\r", "Verify       at %5.5lX \r", nullptr,
                                           update_differs, nullptr};
const WriteReport ERASE_FIRST_REPORT = {"       Write at %5.5lX\r", "Verify\r", nullptr, erase_first_differs,
                                        nullptr};

// Asks the flash to write-protect the range: 0, or -1 when it could not,
// which fails the write that asked for it.
int protect_range(AdapterInfo* adapter, FlashInfo* flash, uint32_t address) {
    print("Protecting....!!");
    const int status =
        adapter->ops.op_protect != nullptr ? adapter->ops.op_protect(adapter, flash, address, g_ImageFile.size) : -1;
    print(status == 0 ? "ok!!\n" : "failed!!\n");
    return status == 0 ? 0 : -1;
}

int16_t erase_only(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, uint32_t length) {
    if (mode_is(MODE_VERBOSE)) print("Erasing...\n");
    if (erase_failed(adapter->ops.op_erase_range(adapter, flash, address, length))) return -1;
    if (mode_is(MODE_VERBOSE)) {
        print("Bravo!! Erase Successful!!\n");
        print("Erase Only. Gotta go now.\n");
    }
    if (!has_capability(adapter, CAP_NO_AUTOLOAD)) check_autoload_present(adapter, flash);
    return 0;
}

}  // namespace

bool erase_failed(int result) {
    // The engine's other failures have said what they were.
    const bool reported = result <= WRITE_READ_FAILED && result >= WRITE_JOURNAL_FAILED;
    if (result != 0 && !reported) print("Oops!! Erase Failed!! Call Help!!\n");
    return result != 0;
}

const uint8_t* first_difference(const uint8_t* a, const uint8_t* b, uint32_t count) {
    if (memcmp(a, b, count) == 0) return nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        if (a[i] != b[i]) return a + i;
    }
    return nullptr;
}

namespace {

// What the flash holds may be anything, escape sequences too: only the
// printable characters are shown as they are.
void print_characters(const uint8_t* line) {
    char text[17];
    for (int i = 0; i < 16; ++i) text[i] = line[i] >= 0x20 && line[i] < 0x7F ? char(line[i]) : '.';
    text[16] = '\0';
    print(" %s\n", text);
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
    ImageSource image{file_offset, address, length, SECTION_UNIT - 1};
    return program_source(adapter, flash, address, length,
                          from_file ? WriteSource{image_bytes, &image, nullptr} : memory_source(g_ImageBuffer), flags);
}

int16_t program_source(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, uint32_t length,
                       const WriteSource& source, uint16_t flags) {
    // The length is not raised to four bytes: the engine writes whole erase
    // units itself, and a raise would change flash bytes past the range.
    begin_write_run();
    WriteJob job = write_job(adapter, flash, address, length, source, WRITE_CHANGES);
    // A person at a terminal sees the progress of every write.
    job.report = mode_is(MODE_VERBOSE) || g_ConsoleIsTerminal ? &VERBOSE_UPDATE_REPORT : &UPDATE_REPORT;
    job.downwards = (flags & PROGRAM_DOWNWARDS) != 0;
    if (has_capability(adapter, CAP_WHOLE_UNIT_REWRITE)) {
        const bool at_slot = address == 0x20000 || address == 0xA0000;
        rewrite_units(flash, &job, at_slot && has_capability(adapter, CAP_HEADER_SLOT_BLOCK));
    }
    const int result = flash_write(adapter, flash, &job);
    if (result == WRITE_ERASE_FAILED || result == WRITE_READ_FAILED || result == WRITE_PROGRAM_FAILED ||
        result == WRITE_JOURNAL_FAILED)
        print("RMW failed at %5.5lX\n", (unsigned long)job.failed_at);
    if (result != 0) return end_write_run(-1);
    if ((flags & PROGRAM_PROTECT) && protect_range(adapter, flash, address) != 0) return end_write_run(-1);
    return end_write_run(0);
}

int16_t erase_program_verify(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, uint16_t flags) {
    print("Erasing...\n");
    const uint32_t size = g_ImageFile.size;
    const bool erase = mode_is(MODE_OPT_E);
    if (keep_write(adapter, flash, erase ? KEPT_ERASE : KEPT_WRITE, address, size, erase ? 0 : file_crc(size), size) != 0)
        return -1;
    if (erase) {
        if (erase_failed(drop_write(adapter, flash, adapter->ops.op_erase_range(adapter, flash, address, size))))
            return -1;
        print("Bravo!! Erase Successful!!\n");
        print("Erase Only. Gotta go now.\n");
        return 1;
    }
    // Exactly the file's range changes: each unit is erased only when the
    // file needs it, and keeps what lies around the range. The erase is
    // reported once the whole range is written.
    begin_write_run();
    ImageSource image{0, address, size, 0};
    WriteJob job = write_job(adapter, flash, address, size, {image_bytes, &image, nullptr}, WRITE_CHANGES);
    job.report = &ERASE_FIRST_REPORT;
    if (erase_failed(drop_write(adapter, flash, flash_write(adapter, flash, &job)))) return end_write_run(-1);
    pc_enable_interrupts();
    print("Bravo!! Erase Successful!!\n");
    if ((flags & PROGRAM_PROTECT) && protect_range(adapter, flash, address) != 0) return -1;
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
    const uint32_t size = (uint32_t)length;
    if (keep_write(adapter, flash, KEPT_WRITE, address, size, file_crc(size), size) != 0) return -1;
    return (int16_t)drop_write(adapter, flash, program_and_verify(adapter, flash, address, file_offset, size, flags));
}

int kept_erase_whole_chip(AdapterInfo* adapter, FlashInfo* flash) {
    print("Erasing the Whole SPI Chip...Please Wait\n");
    if (keep_write(adapter, flash, KEPT_ERASE, 0, flash->size, 0, 0) != 0) return -1;
    if (erase_failed(drop_write(adapter, flash, erase_whole_chip_range(adapter, flash)))) return -1;
    if (!has_capability(adapter, CAP_QUIET_CHIP_ERASE) || mode_is(MODE_VERBOSE)) {
        print("\nBravo!! Erase Successful!!\n");
        print("Erase Only. Gotta go now.\n");
    }
    return 0;
}
