// SPI flash identification against the chip table, and the removal of the
// write protection some chips leave the factory with.
#include <cstring>

#include "adapters/regs.h"
#include "base/output.h"
#include "spi/spi.h"

// Every chip here uses 06 04 05 01 03 02 for write enable, write disable,
// read status, write status, read and program.
#define SPI_BASE_OPCODES 0x06, 0x04, 0x05, 0x01, 0x03, 0x02

// One row per chip the driver knows; the opcode set travels with the chip.
// Duplicate rows never match: the first row of an identifier wins.
constexpr SpiChipEntry g_SpiChipTable[SPI_CHIP_TABLE_LENGTH + 1] = {
    {2, {0x1F, 0x63}, 262144, 65536, 65536, {SPI_BASE_OPCODES, 0x52, 0x62, 0x15, 0x52}},
    {2, {0x1F, 0x04}, 524288, 4096, 65536, {SPI_BASE_OPCODES, 0x20, 0xC7, 0x9F, 0xD8}},
    {2, {0x1F, 0x44}, 524288, 4096, 65536, {SPI_BASE_OPCODES, 0x20, 0xC7, 0x9F, 0xD8}},
    {2, {0xEF, 0x12}, 524288, 4096, 65536, {SPI_BASE_OPCODES, 0x20, 0xC7, 0x90, 0xD8}},
    {3, {0xEF, 0x30, 0x13}, 524288, 4096, 65536, {SPI_BASE_OPCODES, 0x20, 0xC7, 0x9F, 0xD8}},
    {3, {0xEF, 0x40, 0x14}, 1048576, 4096, 65536, {SPI_BASE_OPCODES, 0x20, 0xC7, 0x9F, 0xD8}},
    {3, {0xC2, 0x20, 0x12}, 262144, 4096, 65536, {SPI_BASE_OPCODES, 0x20, 0x60, 0x9F, 0x20}},
    {3, {0xC2, 0x20, 0x13}, 524288, 4096, 65536, {SPI_BASE_OPCODES, 0x20, 0x60, 0x9F, 0x52}},
    {3, {0xC2, 0x20, 0x13}, 524288, 4096, 65536, {SPI_BASE_OPCODES, 0x20, 0x60, 0x9F, 0x52}},
    {3, {0xC2, 0x20, 0x14}, 1048576, 4096, 65536, {SPI_BASE_OPCODES, 0x20, 0x60, 0x9F, 0x52}},
    {3, {0xC2, 0x20, 0x15}, 2097152, 4096, 65536, {SPI_BASE_OPCODES, 0x20, 0x60, 0x9F, 0x52}},
    {3, {0xC2, 0x20, 0x16}, 4194304, 4096, 65536, {SPI_BASE_OPCODES, 0x20, 0x60, 0x9F, 0x52}},
    {3, {0xC2, 0x20, 0x17}, 8388608, 4096, 65536, {SPI_BASE_OPCODES, 0x20, 0x60, 0x9F, 0x52}},
    {2, {0x12, 0x20}, 262144, 65536, 65536, {SPI_BASE_OPCODES, 0x20, 0x60, 0x9F, 0x20}},
    {3, {0xBF, 0x25, 0x8D}, 524288, 4096, 65536, {SPI_BASE_OPCODES, 0x20, 0x60, 0x9F, 0xD8}},
    {2, {0xBF, 0x8D}, 524288, 4096, 65536, {SPI_BASE_OPCODES, 0x20, 0x60, 0x90, 0xD8}},
    {2, {0xBF, 0x43}, 262144, 4096, 65536, {SPI_BASE_OPCODES, 0x20, 0x60, 0x90, 0x20}},
    {2, {0xBF, 0x8D}, 524288, 4096, 65536, {SPI_BASE_OPCODES, 0x20, 0x60, 0x90, 0xD8}},
    {2, {0xBF, 0x25}, 524288, 4096, 65536, {SPI_BASE_OPCODES, 0x20, 0x60, 0x9F, 0xD8}},
    {},  // end: chip_size 0
};

// Room for chips beyond the built-in table, searched after it. Nothing fills
// it yet: every probe empties it, so it only ever holds its end entry.
SpiChipEntry g_UserChipTable[USER_CHIP_TABLE_LENGTH];

// Tried in this order; a chip answers only the one its maker chose.
constexpr uint8_t g_IdOpcodes[3] = {0x15, 0x90, 0x9F};


bool chip_entry_matches(const SpiChipEntry* entry, uint32_t value) {
    if (entry->id_count > 4) return false;  // a u32 answer holds four bytes at most
    for (int i = 0; i < entry->id_count; ++i) {
        if (uint8_t(value >> (8 * i)) != entry->id_bytes[i]) return false;
    }
    return true;
}

static const SpiChipEntry* find_chip(const SpiChipEntry* table, int length, uint32_t value) {
    for (int i = 0; i < length && table[i].chip_size != 0; ++i) {
        if (chip_entry_matches(&table[i], value)) return &table[i];
    }
    return nullptr;
}

static void fill_flash(FlashInfo* flash, const SpiChipEntry* entry) {
    flash->flash_id = 0;
    for (int i = 0; i < entry->id_count && i < 4; ++i) flash->flash_id |= uint32_t(entry->id_bytes[i]) << (8 * i);
    flash->id_length = entry->id_count;
    flash->decode_addr = 0;
    flash->size = entry->chip_size;
    flash->sector_size = entry->chip_sector_size;
    flash->block_size = entry->chip_block_size;
    flash->io_unit = 4;
}

const SpiChipEntry* spi_identify(AdapterInfo* adapter, FlashInfo* flash) {
    for (uint8_t opcode : g_IdOpcodes) {
        spi_issue(adapter, uint32_t(opcode) << 16 | 0x2430);  // 4 bytes read, no address
        if (spi_wait_ready(adapter, 100000) != 0) continue;
        uint32_t value = adapter->reg_read(adapter, SPI_DATA);
        const SpiChipEntry* entry = find_chip(g_SpiChipTable, SPI_CHIP_TABLE_LENGTH, value);
        if (entry == nullptr) entry = find_chip(g_UserChipTable, USER_CHIP_TABLE_LENGTH, value);
        if (entry != nullptr) {
            fill_flash(flash, entry);
            return entry;
        }
    }
    return nullptr;
}

// Whether the entry's own identifier bytes are those of the pattern.
static bool entry_is(const SpiChipEntry* entry, uint32_t pattern) { return chip_entry_matches(entry, pattern); }

static void remove_factory_protection(AdapterInfo* adapter, const SpiChipEntry* entry) {
    if (entry_is(entry, 0x441F)) {
        spi_write_status(adapter, 0);
        for (uint32_t sector : kProtectionSectors) spi_unprotect_sector(adapter, sector);
    } else if (entry_is(entry, 0x8D25BF) || entry_is(entry, 0x8DBF) || entry_is(entry, 0x25BF)) {
        spi_write_status(adapter, 0);
    }
}

static int install_register_methods(AdapterInfo* adapter) {
    switch (family_of(adapter)) {
        case 1:
            adapter->reg_read = reg_read_window_c0;
            adapter->reg_write = reg_write_window_c0;
            return 0;
        case 2:
            adapter->reg_read = reg_read_io;
            adapter->reg_write = reg_write_io;
            return 0;
        case 4:
        case 6:
            adapter->reg_read = reg_read_window_64k;
            adapter->reg_write = reg_write_window_64k;
            return 0;
        case 5:
            adapter->reg_read = reg_read_indexed;
            adapter->reg_write = reg_write_indexed;
            return 0;
        default:
            return -1;
    }
}

int spi_probe(AdapterInfo* adapter, FlashInfo* flash) {
    if (flash == nullptr) return install_register_methods(adapter);
    std::memset(g_UserChipTable, 0, sizeof g_UserChipTable);
    int family = family_of(adapter);
    if (adapter->reg_read == nullptr || adapter->reg_write == nullptr) return -1;  // interface never brought up
    if (family == 5 && !is_plain_index_device(adapter->device_id)) {
        // The processor's own access to the flash would race the controller.
        print("Turn off CPU access\n");
        reg_write_indexed_flagged(adapter, 0x70, 0);
        reg_write_indexed(adapter, 0x14, 0);
    }
    // The staged-style families 1 and 2 are never identified.
    if (family != 4 && family != 5 && family != 6) return -1;
    const SpiChipEntry* entry = spi_identify(adapter, flash);
    if (entry == nullptr) return -1;
    std::memcpy(g_SpiOpcodes, entry->opcodes, sizeof g_SpiOpcodes);
    // Later erases and writes must work: failures here are reported by the
    // operations themselves and do not fail the probe.
    remove_factory_protection(adapter, entry);
    if (family == 6) spi_write_status(adapter, 0);
    return 0;
}
