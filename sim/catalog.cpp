// The SPI NOR parts the emulated PC can fit behind an adapter, each as its
// datasheet describes it: what it answers to each read-identifier command,
// what each of its erase opcodes erases, how it comes out of power-up
// protected, how it programs and how long each operation takes.
//
// Times are datasheet figures. Where a datasheet gives only a typical
// figure, the maximum is three times it. Where it gives none, the part gets
// the figures common to SPI NOR parts of its size: a byte 30 us (60 us at
// most), a 256-byte page 1.5 ms (5 ms), 4 KiB 100 ms (300 ms), 32 KiB
// 300 ms (1 s), 64 KiB 500 ms (2 s), and a status write 5 ms (15 ms).
#include <cstdio>
#include <cstring>

#include "sim/internal.h"

namespace sim {

namespace {

constexpr uint32_t K = 1024;
constexpr uint32_t MS = 1000;
constexpr uint32_t S = 1000000;

constexpr Protection BP = Protection::block_bits;
constexpr Protection SECTORS = Protection::sectors;
constexpr StatusEnable WREN = StatusEnable::wren;
constexpr StatusEnable EWSR = StatusEnable::ewsr;
constexpr StatusEnable EITHER = StatusEnable::either;
constexpr bool PAGE = true, BYTE = false;
constexpr uint8_t ID_SERIES = ID_JEDEC | ID_REMS | ID_RES;

// Typical figures with maxima three times them.
constexpr ChipTimes thrice(ChipTimes t) {
    return {3 * t.byte_program, 3 * t.page_program, 3 * t.erase_4k, 3 * t.erase_32k,
            3 * t.erase_64k,    3 * t.chip_erase,   3 * t.status_write};
}

// byte, page, 4 KiB, 32 KiB, 64 KiB, chip, status write
constexpr ChipTimes common_typ(uint32_t chip) { return {30, 1500, 100 * MS, 300 * MS, 500 * MS, chip, 5 * MS}; }
constexpr ChipTimes common_max(uint32_t chip) { return {60, 5000, 300 * MS, 1 * S, 2 * S, chip, 15 * MS}; }

// The 4 Mbit per-sector-protection parts, from the figures of the one whose
// page gives them.
constexpr ChipTimes kSectorPartTyp = {10, 1200, 50 * MS, 250 * MS, 400 * MS, 3200 * MS, 5 * MS};
// The 2 to 64 Mbit parts of one maker: 4 KiB 60 / 120 ms and 64 KiB 1 / 2 s
// on the 8 Mbit page. Their pages give no program figure: a byte 9 us
// (50 us), a page 1.4 ms (5 ms), as on that maker's parts of these sizes.
// Their status write is the slow end of the range.
constexpr ChipTimes c2_typ(uint32_t chip) { return {9, 1400, 60 * MS, 0, 1 * S, chip, 10 * MS}; }
constexpr ChipTimes c2_max(uint32_t chip) { return {50, 5000, 120 * MS, 0, 2 * S, chip, 85 * MS}; }
// The byte-program series: byte 7 us, sector and block 18 ms, chip 35 ms.
constexpr ChipTimes kSeriesTyp = {7, 0, 18 * MS, 18 * MS, 18 * MS, 35 * MS, 5 * MS};

constexpr EraseCommand E4K = {0x20, 4 * K}, E32K = {0x52, 32 * K}, E64K = {0xD8, 64 * K};
constexpr EraseCommand CHIP60 = {0x60, 0}, CHIPC7 = {0xC7, 0};
constexpr EraseCommand BLOCK52 = {0x52, 64 * K};

// A series part of the byte-program maker: the third byte tells its size.
constexpr ChipModel series(uint8_t third, uint32_t size) {
    return {{0xBF, 0x25, third}, 3, false, size, ID_SERIES, third, true, {E4K, E32K, E64K, CHIP60, CHIPC7},
            BP, 3, true, EITHER, false, BYTE, kSeriesTyp, thrice(kSeriesTyp)};
}

// A part of the 16 to 64 Mbit family that several revisions share; the
// earliest erases 64 KiB with 0x20 and has no 0x52.
constexpr ChipModel c2_large(uint8_t third, uint32_t size, EraseCommand e52, bool early, uint32_t chip_typ,
                             uint32_t chip_max) {
    ChipTimes typ = c2_typ(chip_typ), max = c2_max(chip_max);
    typ.erase_32k = 300 * MS, max.erase_32k = 1 * S;
    typ.erase_4k = 60 * MS, max.erase_4k = 300 * MS;
    const EraseCommand e20 = early ? EraseCommand{0x20, 64 * K} : E4K;
    return {{0xC2, 0x20, third}, 3, early, size, ID_SERIES, (uint8_t)(third - 1), false,
            {e20, early ? EraseCommand{} : e52, E64K, CHIP60, CHIPC7}, BP, 3, false, WREN, false, PAGE, typ, max};
}

constexpr ChipModel c2_small(uint8_t third, uint32_t size, uint32_t chip_typ) {
    return {{0xC2, 0x20, third}, 3, false, size, ID_SERIES, (uint8_t)(third - 1), false,
            {E4K, BLOCK52, E64K, CHIP60, CHIPC7}, BP, (uint8_t)(third == 0x12 ? 2 : 3), false, WREN, false, PAGE,
            c2_typ(chip_typ), c2_max(2 * chip_typ)};
}

constexpr ChipModel kCatalog[] = {
    // 2 Mbit, read with 0x15 only; 64 KiB sectors erased with 0x52, chip
    // with 0x62; block-protect bits and no sector protection commands.
    {{0x1F, 0x63}, 2, false, 256 * K, ID_OLD, 0x63, false, {{0x52, 64 * K}, {0x62, 0}}, BP, 2, false, WREN, false,
     PAGE, {30, 256 * 30, 0, 0, 1 * S, 4 * S, 5 * MS}, {90, 3 * 256 * 30, 0, 0, 3 * S, 12 * S, 15 * MS}},
    // 4 Mbit, every sector protected at power-up, one byte per program.
    {{0x1F, 0x04, 0x00}, 3, false, 512 * K, ID_JEDEC, 0x04, false, {E4K, E32K, E64K, CHIP60, CHIPC7}, SECTORS, 0,
     true, WREN, false, BYTE, kSectorPartTyp, thrice(kSectorPartTyp)},
    // 4 Mbit, every sector protected at power-up; a status write of 0 lifts
    // them all; page program 1.2 ms, 4 KiB 50 ms, 64 KiB 400 ms.
    {{0x1F, 0x44, 0x01}, 3, false, 512 * K, ID_JEDEC, 0x44, false, {E4K, E32K, E64K, CHIP60, CHIPC7}, SECTORS, 0,
     true, WREN, true, PAGE, kSectorPartTyp, thrice(kSectorPartTyp)},
    // Its older sibling: 4 KiB sector erase and nothing larger, no chip erase.
    {{0x1F, 0x44, 0x00}, 3, false, 512 * K, ID_JEDEC, 0x44, false, {E4K}, SECTORS, 0, true, WREN, false, PAGE,
     kSectorPartTyp, thrice(kSectorPartTyp)},
    // 4 Mbit parts with no 0x9F: 0x90 and 0xAB only.
    {{0xEF, 0x12}, 2, false, 512 * K, ID_REMS | ID_RES, 0x12, false, {E4K, E64K, CHIPC7}, BP, 3, false, WREN, false,
     PAGE, common_typ(4 * S), common_max(10 * S)},
    {{0xEF, 0x30, 0x13}, 3, false, 512 * K, ID_SERIES, 0x12, false, {E4K, E64K, CHIPC7}, BP, 3, false, WREN, false,
     PAGE, common_typ(4 * S), common_max(10 * S)},
    {{0xEF, 0x40, 0x14}, 3, false, 1024 * K, ID_SERIES, 0x13, false, {E4K, E32K, E64K, CHIP60, CHIPC7}, BP, 3, false,
     WREN, false, PAGE, common_typ(8 * S), common_max(20 * S)},
    // 2 to 8 Mbit: 64 KiB is 0x52 and 0xD8 alike.
    c2_small(0x12, 256 * K, 3 * S),
    c2_small(0x13, 512 * K, 5 * S),
    c2_small(0x14, 1024 * K, 10 * S),
    // 16 to 64 Mbit, the later revisions: 0x52 is 64 KiB on one, 32 KiB on
    // the others; chip erase takes tens of seconds, up to 80 s at 64 Mbit.
    c2_large(0x15, 2048 * K, BLOCK52, false, 15 * S, 40 * S),
    c2_large(0x16, 4096 * K, E32K, false, 25 * S, 60 * S),
    c2_large(0x17, 8192 * K, E32K, false, 50 * S, 80 * S),
    c2_large(0x15, 2048 * K, BLOCK52, true, 15 * S, 40 * S),
    c2_large(0x16, 4096 * K, E32K, true, 25 * S, 60 * S),
    c2_large(0x17, 8192 * K, E32K, true, 50 * S, 80 * S),
    // No real part answers this (0x12 is no maker code); it stands for a
    // 64 KiB-sector chip whose 0x20 erases 64 KiB.
    {{0x12, 0x20}, 2, false, 256 * K, ID_JEDEC, 0x20, false, {{0x20, 64 * K}, CHIP60}, BP, 3, false, WREN, false,
     PAGE, {8, 2048, 0, 0, 300 * MS, 2 * S, 5 * MS}, thrice({8, 2048, 0, 0, 300 * MS, 2 * S, 5 * MS})},
    series(0x8C, 256 * K),
    series(0x8D, 512 * K),
    series(0x8E, 1024 * K),
    series(0x41, 2048 * K),
    series(0x4A, 4096 * K),
    series(0x4B, 8192 * K),
    // 2 Mbit of the same maker, older: 0x90 and 0xAB only, 32 KiB blocks
    // with 0x52, chip erase 0x60 only, the status write after EWSR only;
    // byte 14 us, sector 18 ms, chip 70 ms.
    {{0xBF, 0x43}, 2, false, 256 * K, ID_REMS | ID_RES, 0x43, true, {E4K, E32K, CHIP60}, BP, 2, true, EWSR, false,
     BYTE, {14, 0, 18 * MS, 18 * MS, 0, 70 * MS, 5 * MS}, thrice({14, 0, 18 * MS, 18 * MS, 0, 70 * MS, 5 * MS})},
};

}  // namespace

uint32_t ChipModel::smallest_unit() const {
    uint32_t unit = size;
    for (const EraseCommand& e : erases)
        if (e.opcode != 0 && e.unit != 0 && e.unit < unit) unit = e.unit;
    return unit;
}

const EraseCommand* ChipModel::erase_command(uint8_t opcode) const {
    for (const EraseCommand& e : erases)
        if (e.opcode != 0 && e.opcode == opcode) return &e;
    return nullptr;
}

const ChipModel* find_chip_model(const uint8_t* id, int len, bool early) {
    for (const ChipModel& m : kCatalog)
        if (m.early == early && m.id_len == len && std::memcmp(m.id, id, len) == 0) return &m;
    // Extra bytes after a known identifier are the chip's own business.
    for (const ChipModel& m : kCatalog)
        if (m.early == early && m.id_len < len && std::memcmp(m.id, id, m.id_len) == 0) return &m;
    return nullptr;
}

bool is_partial_chip_id(const uint8_t* id, int len) {
    for (const ChipModel& m : kCatalog)
        if (m.id_len > len && std::memcmp(m.id, id, len) == 0) return true;
    return false;
}

std::string catalog_ids() {
    std::string out;
    char hex[8];
    for (const ChipModel& m : kCatalog) {
        if (m.early) continue;
        if (!out.empty()) out += ' ';
        for (int i = 0; i < m.id_len; ++i) {
            std::snprintf(hex, sizeof hex, "%02X", m.id[i]);
            out += hex;
        }
    }
    return out;
}

ChipModel generic_chip_model(uint32_t size) {
    return ChipModel{{0, 0, 0}, 0, false, size, ID_JEDEC, 0, false, {E4K, E64K, CHIPC7}, BP, 3, false, WREN, false,
                     PAGE, common_typ(2 * S), common_max(6 * S)};
}

}  // namespace sim
