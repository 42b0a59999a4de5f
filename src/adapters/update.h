// Family-independent flash algorithms built only on a device's primitive
// operations and its geometry: read-modify-write, copy and range erase.
#pragma once

#include <cstdint>

#include "adapters/adapter.h"

// 1 while the current write starts at an image header slot (0x20000 or
// 0xA0000); the family-6 update erases the slot's whole block then.
extern uint8_t g_ProgramAtHeaderSlot;

// op_update for families 1 to 5. 0; -1 erase failed or work buffer too
// small; -2 read failed; -3 program failed.
int flash_update(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, const uint8_t* data, uint32_t length,
                 uint8_t* work);
// op_update for family 6: every touched sector is erased and rewritten.
int flash_update_blocks(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, const uint8_t* data,
                        uint32_t length, uint8_t* work);
int flash_copy(AdapterInfo* adapter, FlashInfo* flash, uint32_t source, uint32_t destination, uint32_t length);
int flash_erase_range(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, uint32_t length);

// Programs the bytes of [address, address + length) that change: held is
// what the flash holds there, or null right after an erase (0xFF). No
// program command goes to a byte that already holds its value; each run of
// changing bytes is one op_write, so a caller that hands over one transfer
// unit at a time keeps the driver's pieces within it. 0, or -1 when an
// op_write failed.
int program_changes(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, const uint8_t* data,
                    const uint8_t* held, uint32_t length);

// 0 when every byte can take its new value without an erase, -1 when not or
// when a read fails.
int can_program_in_place(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, const uint8_t* data,
                         uint32_t length);
// Reads the sector at base into work in transfer-unit pieces. 0 or -2.
int read_sector(AdapterInfo* adapter, FlashInfo* flash, uint32_t base, uint8_t* work);

// Reads [address, address + length) back after an erase: 0 when every byte
// is 0xFF, else "Erase verify failed at %5.5lX\n" with the first that is
// not (or the place a read failed) and -1.
int verify_erased(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, uint32_t length);

// Puts the sector at base back to bytes: erase, program, read back. 0, or -1
// with the failing step reported.
int restore_sector(AdapterInfo* adapter, FlashInfo* flash, uint32_t base, const uint8_t* bytes);

// Erases the whole chip: op_erase_chip where the driver has one, else the
// chip's range sector by sector (the parallel and the staged families have
// no chip-erase command). 0 or -1.
int erase_whole_chip_range(AdapterInfo* adapter, FlashInfo* flash);
