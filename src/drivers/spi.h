// The SPI flash driver: controller commands, identification against the chip
// table, and the flash operations. Every command takes its opcode, erase
// unit and time limit from the flash record's own chip description: nothing
// chip-specific is global.
#pragma once

#include <cstdint>

#include "flash/records.h"

// Controller registers, as offsets given to reg_read/reg_write.
constexpr uint32_t SPI_CTRL = 0x00;
constexpr uint32_t SPI_ADDR = 0x04;
constexpr uint32_t SPI_DATA = 0x08;

// Indices into a chip's opcode set.
enum SpiOpcodeIndex : int {
    OP_WREN = 0,
    OP_WRDI = 1,
    OP_RDSR = 2,
    OP_WRSR = 3,
    OP_READ = 4,
    OP_PP = 5,
    OP_RDID = 6,
};
constexpr int SPI_OPCODE_COUNT = 7;

// Opcodes outside the chip's set.
constexpr uint8_t SPI_OP_READ_PROTECTION = 0x3C;
constexpr uint8_t SPI_OP_UNPROTECT_SECTOR = 0x39;
constexpr uint8_t SPI_OP_ENABLE_STATUS_WRITE = 0x50;

// How a chip guards itself, and so how its protection is lifted.
enum SpiProtection : uint8_t {
    PROTECT_STATUS,       // block-protect bits, cleared by a status write after write enable
    PROTECT_STATUS_EWSR,  // the same, the status write enabled by 0x50
    PROTECT_SECTORS,      // per protection sector (0x3C, 0x39), top-split layout
};

// How long one operation of a chip may take before it is called failed: at
// or above the longest time the part itself may take, so a sound chip is
// never called failed. The erases carry their own. And the wait before the
// first status read of a four-byte program, which a part of typical speed
// outlasts.
struct SpiLimits {
    uint16_t program_ms;       // one program command
    uint16_t status_ms;        // a status or protection write
    uint8_t program4_wait_us;  // before the first status read of a four-byte program (typical_program4)
};

// The wait before the first status read of a four-byte program, from the
// part's typical time of one (0: not known). A wait on the timer starts
// with a reading of it and may end one reading (six port accesses each)
// past its time, and the controller's command goes before it: 15 us in
// all. What is left is halved, as a timer in mode 2 makes every wait twice
// as long. So the first status read comes before a part of typical speed
// is done.
constexpr uint8_t typical_program4(unsigned typical_us) { return typical_us > 15 ? uint8_t((typical_us - 15) / 2) : 0; }

// One known chip: identifier, geometry, opcodes, erases and behaviour.
struct SpiChipEntry {
    uint8_t id_count;
    uint8_t id_bytes[15];
    uint32_t chip_size;  // 0 ends a table
    uint8_t opcodes[SPI_OPCODE_COUNT];
    uint8_t protection;         // SpiProtection
    uint8_t powers_up_protected;
    uint16_t program_bytes;     // data bytes one program command may carry: 1, or a 256-byte page
    SpiLimits limits;
    EraseUnit erases[ERASE_UNITS];  // what each erase opcode really erases, smallest first
};

constexpr int SPI_CHIP_TABLE_LENGTH = 21;
extern const SpiChipEntry g_SpiChipTable[SPI_CHIP_TABLE_LENGTH + 1];
extern const uint8_t g_IdOpcodes[3];

// The SPI driver's flash operations.
extern const FlashOps g_SpiOps;

// Controller command interface. A wait that fails prints its one line.
uint8_t spi_opcode(const FlashInfo* flash, int index);
int spi_issue(AdapterInfo* adapter, uint32_t command);
int spi_wait_ready(AdapterInfo* adapter);
int spi_read_status(AdapterInfo* adapter, const FlashInfo* flash, uint8_t* status);
int spi_wait_status(AdapterInfo* adapter, const FlashInfo* flash, uint8_t mask, uint8_t expected, uint32_t limit_ms);
int spi_write_enable(AdapterInfo* adapter, const FlashInfo* flash);

// Identification.
// PROBE_NO_ANSWER when the controller answered no identification command.
int spi_probe(AdapterInfo* adapter, FlashInfo* flash);
// The chip table row of the chip; *answered tells whether the controller
// answered any identification command.
const SpiChipEntry* spi_identify(AdapterInfo* adapter, FlashInfo* flash, bool* answered);
bool chip_entry_matches(const SpiChipEntry* entry, uint32_t value);

// Flash operations.
int spi_read(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, uint8_t* destination, uint32_t length);
int spi_write(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, const uint8_t* source, uint32_t length);
int spi_program(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, uint32_t data, uint32_t count);
// One erase of the chip's list; a chip erase lifts the protection first.
int spi_erase(AdapterInfo* adapter, FlashInfo* flash, const EraseUnit* unit, uint32_t address);
int spi_write_status(AdapterInfo* adapter, const FlashInfo* flash, uint32_t value);
int spi_lift_protection(AdapterInfo* adapter, FlashInfo* flash);
// Lifts the protection that covers [address, address + length) by the
// chip's own means: the protection sectors it touches, or the block-protect
// bits of the status (which part of the chip they guard differs from part
// to part, so any of them counts). The status of a part that powers up
// unprotected, whose bits are the user's and outlast a power-down, is put
// back by spi_close. SPI_WRITABLE, or an address that stays protected (a
// held write-protect pin).
constexpr uint32_t SPI_WRITABLE = 0xFFFFFFFF;
uint32_t spi_unprotect_range(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, uint32_t length);
// The op_unprotect slot: the same, with the line that names what stays
// protected. 0, or -1.
int spi_unprotect(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, uint32_t length);
// Whether the chip says address is protected.
bool spi_protected_at(AdapterInfo* adapter, const FlashInfo* flash, uint32_t address);
// "Flash sector at %5.5lX stays protected!!\n". -1.
int spi_stays_protected(uint32_t address);
uint32_t protection_sector_address(uint32_t address);
int spi_read_protection(AdapterInfo* adapter, uint32_t address, uint8_t* state);
int spi_unprotect_sector(AdapterInfo* adapter, const FlashInfo* flash, uint32_t address);
int spi_close(AdapterInfo* adapter, FlashInfo* flash);

// Chips that protect by sector (read with 0x3C, lifted with 0x39); on the
// others those opcodes are no commands at all.
inline bool spi_protects_by_sector(const FlashInfo* flash) {
    return flash->chip != nullptr && flash->chip->protection == PROTECT_SECTORS;
}

// The protection sectors of a top-split chip, bottom to top.
inline constexpr uint32_t kProtectionSectors[11] = {
    0x00000, 0x10000, 0x20000, 0x30000, 0x40000, 0x50000, 0x60000, 0x70000, 0x78000, 0x7A000, 0x7C000,
};
