// The erase, program and verify engine behind every write of the flash
// command.
#pragma once

#include <cstdint>

#include "flash/records.h"

// Program flags of program_and_verify and program_file.
enum ProgramFlag : uint16_t {
    PROGRAM_PROTECT = 0x0001,    // protect the range after a successful write
    PROGRAM_FROM_FILE = 0x0002,  // data comes from the image file; else it is in g_ImageBuffer
    PROGRAM_DOWNWARDS = 0x0004,  // the last unit first: the range's start goes in last
};

struct WriteSource;

// Writes the range with the adapter's update, planned per erase unit and
// read back; the file is read in pieces as the plan needs them. 0 (also
// after an erase-only run) or -1.
int16_t program_and_verify(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, uint32_t file_offset,
                           uint32_t length, uint16_t flags);
// program_and_verify with the bytes from a source of the caller's.
int16_t program_source(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, uint32_t length,
                       const WriteSource& source, uint16_t flags);
// Writes the whole image file at address: exactly its range changes, each
// erase unit erased only where the file needs it. 0, 1 after an erase-only
// run, -1.
int16_t erase_program_verify(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, uint16_t flags);
// Opens the file named in g_ScratchText as the image file and writes all of
// it with program_and_verify. A file that cannot be opened ends the program.
int16_t program_file(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, uint32_t file_offset,
                     uint16_t flags);

// Erases the whole chip ("-w") with its record kept, and says so. 0 or -1.
int kept_erase_whole_chip(AdapterInfo* adapter, FlashInfo* flash);

// Whether an erase or a write through the engine failed. A failed erase, or
// any failure the engine did not report itself, prints "Oops!! Erase
// Failed!! Call Help!!\n".
bool erase_failed(int result);

// The first byte of a that differs from b within count bytes, or null.
const uint8_t* first_difference(const uint8_t* a, const uint8_t* b, uint32_t count);
// Hex and character dump of count bytes.
void dump_bytes(const uint8_t* bytes, int16_t count);
