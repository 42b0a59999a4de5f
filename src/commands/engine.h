// The erase, program and verify engine behind every write of the flash
// command.
#pragma once

#include <cstdint>

#include "adapters/adapter.h"

// Program flags of program_and_verify and program_file.
enum ProgramFlag : uint16_t {
    PROGRAM_PROTECT = 0x0001,    // protect the range after a successful write
    PROGRAM_FROM_FILE = 0x0002,  // data comes from the image file; else it is in g_ImageBuffer
};

// op_update of each piece, then a read-back compare. 0 (also after an
// erase-only run) or -1.
int16_t program_and_verify(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, uint32_t file_offset,
                           uint32_t length, uint16_t flags);
// Erases the range the whole image file will occupy, then programs and
// verifies it. 0, 1 after an erase-only run, -1.
int16_t erase_program_verify(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, uint16_t flags);
// Opens the file named in g_ScratchText as the image file and writes all of
// it with program_and_verify. A file that cannot be opened ends the program.
int16_t program_file(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, uint32_t file_offset,
                     uint16_t flags);

// The first byte of a that differs from b within count bytes, or null.
const uint8_t* first_difference(const uint8_t* a, const uint8_t* b, uint32_t count);
// Hex and character dump of count bytes.
void dump_bytes(const uint8_t* bytes, int16_t count);
