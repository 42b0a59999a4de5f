// SPI flash identification against the chip table, and the removal of the
// write protection some chips come out of power-up with.
#include "base/output.h"
#include "drivers/spi.h"

// Every chip here uses 06 04 05 01 03 02 for write enable, write disable,
// read status, write status, read and program.
#define SPI_BASE_OPCODES 0x06, 0x04, 0x05, 0x01, 0x03, 0x02

namespace {

constexpr uint8_t ID_REMS = 0x90;  // manufacturer and device byte after a three-byte address

constexpr uint8_t STATUS = PROTECT_STATUS, EWSR = PROTECT_STATUS_EWSR, SECTORS = PROTECT_SECTORS;
constexpr uint16_t PAGE = 256;

// Limits in ms: one program command, a status write; then the wait before
// the status of a four-byte program, from its typical time in us: the first
// byte's and 3/255 of the rest of the page's where both are known, the first
// byte's alone where only it is.
constexpr SpiLimits kSectorChipLimits = {10, 50, 0};  // only the page's time known
constexpr SpiLimits kByteSeriesLimits = {1, 50, 0};   // one byte per command
constexpr SpiLimits kC2Limits = {10, 200, typical_program4(25)};  // the maker's 9 us a byte, 1.4 ms a page
constexpr SpiLimits kEfLimits = {10, 50, 0};

constexpr uint32_t K = 1024;

// An erase of unit bytes (0: the chip) with its opcode, its typical time
// and its limit, in ms.
constexpr EraseUnit erase(uint32_t unit, uint8_t opcode, uint16_t typical_ms, uint32_t limit_ms) {
    return {unit, limit_ms, typical_ms, opcode, 0};
}
constexpr EraseUnit chip_erase(uint8_t opcode, uint16_t typical_ms, uint32_t limit_ms) {
    return erase(0, opcode, typical_ms, limit_ms);
}

// The 4 Mbit sector-protection parts: 4 KiB 50 ms, 64 KiB 400 ms.
constexpr EraseUnit kSectorPartErases[ERASE_UNITS] = {erase(4 * K, 0x20, 50, 400), erase(64 * K, 0xD8, 400, 2500),
                                                      chip_erase(0xC7, 3200, 20000)};
// The byte-program series: sector, block and chip 18, 18 and 35 ms.
constexpr EraseUnit kSeriesErases[ERASE_UNITS] = {erase(4 * K, 0x20, 18, 120), erase(64 * K, 0xD8, 18, 120),
                                                  chip_erase(0x60, 35, 500)};
// 4 KiB 60 ms and 64 KiB 1 s, as on the maker's 8 Mbit page.
constexpr EraseUnit kC2Erase4K = erase(4 * K, 0x20, 60, 250);
constexpr EraseUnit kC2Erase64K(uint8_t opcode) { return erase(64 * K, opcode, 1000, 4000); }
// Without figures of their own: 4 KiB 100 ms, 64 KiB 500 ms.
constexpr EraseUnit kEfErase4K = erase(4 * K, 0x20, 100, 600), kEfErase64K = erase(64 * K, 0xD8, 500, 4000);

}  // namespace

// One row per chip the driver knows; the opcode set and its erase list,
// what each of its erase opcodes really erases, travel with the chip. Where
// one identifier stands for parts that erase differently, the list holds the
// units that are right on all of them: 0xD8 and 64 KiB for C2 20 15..17,
// whose earliest revisions erase 64 KiB with 0x20. Typical erase times are
// the parts' datasheet figures; where a sheet gives none, a chip erase
// counts as long as its blocks, so that a write never picks it for time it
// may not save. The byte-program series is told apart by its third byte,
// which gives its size; any other third byte is refused.
constexpr SpiChipEntry g_SpiChipTable[SPI_CHIP_TABLE_LENGTH + 1] = {
    {2, {0x1F, 0x63}, 262144, {SPI_BASE_OPCODES, 0x15}, STATUS, 0, PAGE, {5, 50, typical_program4(30)},  // 30 us a byte
     {erase(64 * K, 0x52, 1000, 6000), chip_erase(0x62, 4000, 25000)}},
    {2, {0x1F, 0x04}, 524288, {SPI_BASE_OPCODES, 0x9F}, SECTORS, 1, 1, kSectorChipLimits,
     {kSectorPartErases[0], kSectorPartErases[1], kSectorPartErases[2]}},
    {3, {0x1F, 0x44, 0x01}, 524288, {SPI_BASE_OPCODES, 0x9F}, SECTORS, 1, PAGE, kSectorChipLimits,
     {kSectorPartErases[0], kSectorPartErases[1], kSectorPartErases[2]}},
    {2, {0xEF, 0x12}, 524288, {SPI_BASE_OPCODES, 0x90}, STATUS, 0, PAGE, kEfLimits,
     {kEfErase4K, kEfErase64K, chip_erase(0xC7, 4000, 20000)}},
    {3, {0xEF, 0x30, 0x13}, 524288, {SPI_BASE_OPCODES, 0x9F}, STATUS, 0, PAGE, kEfLimits,
     {kEfErase4K, kEfErase64K, chip_erase(0xC7, 4000, 20000)}},
    {3, {0xEF, 0x40, 0x14}, 1048576, {SPI_BASE_OPCODES, 0x9F}, STATUS, 0, PAGE, kEfLimits,
     {kEfErase4K, kEfErase64K, chip_erase(0xC7, 8000, 40000)}},
    {3, {0xC2, 0x20, 0x12}, 262144, {SPI_BASE_OPCODES, 0x9F}, STATUS, 0, PAGE, kC2Limits,
     {kC2Erase4K, kC2Erase64K(0xD8), chip_erase(0x60, 2500, 12000)}},
    {3, {0xC2, 0x20, 0x13}, 524288, {SPI_BASE_OPCODES, 0x9F}, STATUS, 0, PAGE, kC2Limits,
     {kC2Erase4K, kC2Erase64K(0x52), chip_erase(0x60, 5000, 20000)}},
    {3, {0xC2, 0x20, 0x14}, 1048576, {SPI_BASE_OPCODES, 0x9F}, STATUS, 0, PAGE, kC2Limits,
     {kC2Erase4K, kC2Erase64K(0x52), chip_erase(0x60, 10000, 40000)}},
    {3, {0xC2, 0x20, 0x15}, 2097152, {SPI_BASE_OPCODES, 0x9F}, STATUS, 0, PAGE, kC2Limits,
     {kC2Erase64K(0xD8), chip_erase(0x60, 15000, 80000)}},
    {3, {0xC2, 0x20, 0x16}, 4194304, {SPI_BASE_OPCODES, 0x9F}, STATUS, 0, PAGE, kC2Limits,
     {kC2Erase64K(0xD8), chip_erase(0x60, 25000, 120000)}},
    {3, {0xC2, 0x20, 0x17}, 8388608, {SPI_BASE_OPCODES, 0x9F}, STATUS, 0, PAGE, kC2Limits,
     {kC2Erase64K(0xD8), chip_erase(0x60, 50000, 160000)}},
    {2, {0x12, 0x20}, 262144, {SPI_BASE_OPCODES, 0x9F}, STATUS, 0, PAGE, {10, 50, 0},
     {erase(64 * K, 0x20, 500, 2000), chip_erase(0x60, 2000, 15000)}},
    {3, {0xBF, 0x25, 0x8D}, 524288, {SPI_BASE_OPCODES, 0x9F}, EWSR, 1, 1, kByteSeriesLimits,
     {kSeriesErases[0], kSeriesErases[1], kSeriesErases[2]}},
    {2, {0xBF, 0x8D}, 524288, {SPI_BASE_OPCODES, 0x90}, EWSR, 1, 1, kByteSeriesLimits,
     {kSeriesErases[0], kSeriesErases[1], kSeriesErases[2]}},
    {2, {0xBF, 0x43}, 262144, {SPI_BASE_OPCODES, 0x90}, EWSR, 1, 1, kByteSeriesLimits,
     {erase(4 * K, 0x20, 18, 120), erase(32 * K, 0x52, 18, 120), chip_erase(0x60, 70, 500)}},
    {3, {0xBF, 0x25, 0x8C}, 262144, {SPI_BASE_OPCODES, 0x9F}, EWSR, 1, 1, kByteSeriesLimits,
     {kSeriesErases[0], kSeriesErases[1], kSeriesErases[2]}},
    {3, {0xBF, 0x25, 0x8E}, 1048576, {SPI_BASE_OPCODES, 0x9F}, EWSR, 1, 1, kByteSeriesLimits,
     {kSeriesErases[0], kSeriesErases[1], kSeriesErases[2]}},
    {3, {0xBF, 0x25, 0x41}, 2097152, {SPI_BASE_OPCODES, 0x9F}, EWSR, 1, 1, kByteSeriesLimits,
     {kSeriesErases[0], kSeriesErases[1], kSeriesErases[2]}},
    {3, {0xBF, 0x25, 0x4A}, 4194304, {SPI_BASE_OPCODES, 0x9F}, EWSR, 1, 1, kByteSeriesLimits,
     {kSeriesErases[0], kSeriesErases[1], kSeriesErases[2]}},
    {3, {0xBF, 0x25, 0x4B}, 8388608, {SPI_BASE_OPCODES, 0x9F}, EWSR, 1, 1, kByteSeriesLimits,
     {kSeriesErases[0], kSeriesErases[1], kSeriesErases[2]}},
    {},  // end: chip_size 0
};

// Tried in this order.
constexpr uint8_t g_IdOpcodes[3] = {0x15, ID_REMS, 0x9F};

bool chip_entry_matches(const SpiChipEntry* entry, uint32_t value) {
    if (entry->id_count > 4) return false;  // a u32 answer holds four bytes at most
    for (int i = 0; i < entry->id_count; ++i) {
        if (uint8_t(value >> (8 * i)) != entry->id_bytes[i]) return false;
    }
    return true;
}

// The row read with this opcode whose bytes the answer carries. A row read
// with another opcode never matches: its bytes mean something else there.
static const SpiChipEntry* find_chip(uint8_t opcode, uint32_t value) {
    for (const SpiChipEntry* e = g_SpiChipTable; e->chip_size != 0; ++e) {
        if (e->opcodes[OP_RDID] == opcode && chip_entry_matches(e, value)) return e;
    }
    return nullptr;
}

// Whether a three-byte row shares the answer's first two bytes: a part of a
// known series whose third byte, and so its size, the table does not know.
static bool known_series(uint8_t opcode, uint32_t value) {
    for (const SpiChipEntry* e = g_SpiChipTable; e->chip_size != 0; ++e) {
        if (e->opcodes[OP_RDID] == opcode && e->id_count == 3 && uint8_t(value) == e->id_bytes[0] &&
            uint8_t(value >> 8) == e->id_bytes[1])
            return true;
    }
    return false;
}

static void fill_flash(FlashInfo* flash, const SpiChipEntry* entry) {
    flash->flash_id = 0;
    for (int i = 0; i < entry->id_count && i < 4; ++i) flash->flash_id |= uint32_t(entry->id_bytes[i]) << (8 * i);
    flash->id_length = entry->id_count;
    flash->decode_addr = 0;
    flash->size = entry->chip_size;
    flash->erases = entry->erases;
    flash->sector_size = entry->erases[0].size;
    flash->io_unit = 4;
    flash->chip = entry;
    // A page-program chip takes what the controller's data register holds.
    flash->program_bytes = entry->program_bytes < 4 ? uint8_t(entry->program_bytes) : 4;
    flash->program_checked = 0;
}

const SpiChipEntry* spi_identify(AdapterInfo* adapter, FlashInfo* flash, bool* answered) {
    *answered = false;
    for (uint8_t opcode : g_IdOpcodes) {
        uint32_t command = uint32_t(opcode) << 16 | 0x2430;  // 4 bytes read
        if (opcode == ID_REMS) {
            adapter->reg_write(adapter, SPI_ADDR, 0);  // manufacturer byte first
            command |= 0x1000;
        }
        spi_issue(adapter, command);
        if (spi_wait_ready(adapter) != 0) continue;
        *answered = true;
        uint32_t value = adapter->reg_read(adapter, SPI_DATA);
        const SpiChipEntry* entry = find_chip(opcode, value);
        if (entry != nullptr) {
            fill_flash(flash, entry);
            return entry;
        }
        // Its size unknown, every address above the real end would wrap
        // onto the start of the chip.
        if (known_series(opcode, value)) {
            print("Flash ID %8.8lX is not supported\n", (unsigned long)(value & 0xFFFFFF));
            return nullptr;
        }
    }
    return nullptr;
}

int spi_probe(AdapterInfo* adapter, FlashInfo* flash) {
    forget_held_index(adapter);  // the interface is brought up: its registers as the adapter left them
    // The interface needs nothing more than the register methods its
    // family gave it.
    if (flash == nullptr) return 0;
    if (adapter->reg_read == nullptr || adapter->reg_write == nullptr) return -1;  // interface never brought up
    bool answered = false;
    const SpiChipEntry* entry = spi_identify(adapter, flash, &answered);
    if (entry == nullptr) return answered ? -1 : PROBE_NO_ANSWER;
    // Later erases and writes must work: failures here are reported by the
    // operations themselves, and the writes that meet a chip still
    // protected fail at their read-back.
    if (entry->powers_up_protected) spi_lift_protection(adapter, flash);
    return 0;
}
