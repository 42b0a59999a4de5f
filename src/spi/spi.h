// The SPI flash driver: controller commands, identification against the chip
// table, and the flash operations of the SPI families.
#pragma once

#include <cstdint>

#include "adapters/adapter.h"

// Controller registers, as offsets given to reg_read/reg_write.
constexpr uint32_t SPI_CTRL = 0x00;
constexpr uint32_t SPI_ADDR = 0x04;
constexpr uint32_t SPI_DATA = 0x08;

// Indices into g_SpiOpcodes.
enum SpiOpcodeIndex : int {
    OP_WREN = 0,
    OP_WRDI = 1,
    OP_RDSR = 2,
    OP_WRSR = 3,
    OP_READ = 4,
    OP_PP = 5,
    OP_SE = 6,
    OP_CE = 7,
    OP_RDID = 8,
    OP_BE = 9,
};
constexpr int SPI_OPCODE_COUNT = 10;

// Opcodes outside the chip's set, used only in the direct style.
constexpr uint8_t SPI_OP_READ_PROTECTION = 0x3C;
constexpr uint8_t SPI_OP_UNPROTECT_SECTOR = 0x39;

// The opcode set of the chip identified last.
extern uint8_t g_SpiOpcodes[SPI_OPCODE_COUNT];

// Controller command interface.
uint8_t spi_opcode(int index);
uint32_t spi_staged_command(uint8_t opcode, bool reading, uint32_t count, uint32_t address);
int spi_issue(AdapterInfo* adapter, uint32_t command);
int spi_wait_ready(AdapterInfo* adapter, uint32_t max_polls);
int spi_read_status(AdapterInfo* adapter, uint8_t* status);
int spi_wait_status(AdapterInfo* adapter, uint8_t mask, uint8_t expected, uint32_t timeout_us);
int spi_write_enable(AdapterInfo* adapter);
bool spi_is_staged(const AdapterInfo* adapter);  // families 1 and 2

// One known chip: identifier, geometry and its opcode set.
struct SpiChipEntry {
    uint8_t id_count;
    uint8_t id_bytes[15];
    uint32_t chip_size;  // 0 ends a table
    uint32_t chip_sector_size;
    uint32_t chip_block_size;
    uint8_t opcodes[SPI_OPCODE_COUNT];
};

constexpr int SPI_CHIP_TABLE_LENGTH = 19;
constexpr int USER_CHIP_TABLE_LENGTH = 20;
extern const SpiChipEntry g_SpiChipTable[SPI_CHIP_TABLE_LENGTH + 1];
extern SpiChipEntry g_UserChipTable[USER_CHIP_TABLE_LENGTH];
extern const uint8_t g_IdOpcodes[3];

// Identification.
int spi_probe(AdapterInfo* adapter, FlashInfo* flash);
const SpiChipEntry* spi_identify(AdapterInfo* adapter, FlashInfo* flash);
bool chip_entry_matches(const SpiChipEntry* entry, uint32_t value);

// Flash operations.
int spi_read(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, uint8_t* destination, uint32_t length);
int spi_write(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, const uint8_t* source, uint32_t length);
int spi_program(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, uint32_t data, uint32_t count);
int spi_erase_sector(AdapterInfo* adapter, FlashInfo* flash, uint32_t address);
int spi_erase_block(AdapterInfo* adapter, FlashInfo* flash, uint32_t address);
int spi_erase_chip(AdapterInfo* adapter, FlashInfo* flash);
int spi_erase_sector_staged(AdapterInfo* adapter, FlashInfo* flash, uint32_t address);
int spi_write_status(AdapterInfo* adapter, uint32_t value);
uint32_t protection_sector_address(uint32_t address);
int spi_read_protection(AdapterInfo* adapter, uint32_t address, uint8_t* state);
int spi_unprotect_sector(AdapterInfo* adapter, uint32_t address);
int spi_close(AdapterInfo* adapter, FlashInfo* flash);

// Chips of maker 0x1F protect by sector (read with 0x3C, lifted with 0x39);
// on the others those opcodes are no commands at all.
inline bool spi_protects_by_sector(const FlashInfo* flash) { return (flash->flash_id & 0xFF) == 0x1F; }

// The protection sectors of a top-split chip of maker 0x1F, bottom to top.
inline constexpr uint32_t kProtectionSectors[11] = {
    0x00000, 0x10000, 0x20000, 0x30000, 0x40000, 0x50000, 0x60000, 0x70000, 0x78000, 0x7A000, 0x7C000,
};
