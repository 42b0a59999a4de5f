// The flash chips the emulated PC can fit behind an adapter, described by
// what they answer and how they erase.
#include <cstring>

#include "sim/internal.h"

namespace sim {

namespace {

constexpr uint32_t K = 1024;
constexpr Protection BP = Protection::status_bits;
constexpr Protection SECT = Protection::sectors;

// id bytes, size, sector, block, identification opcode, sector/block/chip erase opcodes, protection
constexpr ChipModel kCatalog[] = {
    {{0x1F, 0x63}, 2, 256 * K, 64 * K, 64 * K, 0x15, 0x52, 0x52, 0x62, SECT},
    {{0x1F, 0x04}, 2, 512 * K, 4 * K, 64 * K, 0x9F, 0x20, 0xD8, 0xC7, SECT},
    {{0x1F, 0x44}, 2, 512 * K, 4 * K, 64 * K, 0x9F, 0x20, 0xD8, 0xC7, SECT},
    {{0xEF, 0x12}, 2, 512 * K, 4 * K, 64 * K, 0x90, 0x20, 0xD8, 0xC7, BP},
    {{0xEF, 0x30, 0x13}, 3, 512 * K, 4 * K, 64 * K, 0x9F, 0x20, 0xD8, 0xC7, BP},
    {{0xEF, 0x40, 0x14}, 3, 1024 * K, 4 * K, 64 * K, 0x9F, 0x20, 0xD8, 0xC7, BP},
    {{0xC2, 0x20, 0x12}, 3, 256 * K, 4 * K, 64 * K, 0x9F, 0x20, 0x20, 0x60, BP},
    {{0xC2, 0x20, 0x13}, 3, 512 * K, 4 * K, 64 * K, 0x9F, 0x20, 0x52, 0x60, BP},
    {{0xC2, 0x20, 0x14}, 3, 1024 * K, 4 * K, 64 * K, 0x9F, 0x20, 0x52, 0x60, BP},
    {{0xC2, 0x20, 0x15}, 3, 2048 * K, 4 * K, 64 * K, 0x9F, 0x20, 0x52, 0x60, BP},
    {{0xC2, 0x20, 0x16}, 3, 4096 * K, 4 * K, 64 * K, 0x9F, 0x20, 0x52, 0x60, BP},
    {{0xC2, 0x20, 0x17}, 3, 8192 * K, 4 * K, 64 * K, 0x9F, 0x20, 0x52, 0x60, BP},
    // No manufacturer code; its 0x20 erases a whole 64 KiB sector.
    {{0x12, 0x20}, 2, 256 * K, 64 * K, 64 * K, 0x9F, 0x20, 0x20, 0x60, BP},
    {{0xBF, 0x25, 0x8D}, 3, 512 * K, 4 * K, 64 * K, 0x9F, 0x20, 0xD8, 0x60, BP},
    {{0xBF, 0x8D}, 2, 512 * K, 4 * K, 64 * K, 0x90, 0x20, 0xD8, 0x60, BP},
    {{0xBF, 0x43}, 2, 256 * K, 4 * K, 64 * K, 0x90, 0x20, 0x20, 0x60, BP},
    {{0xBF, 0x25}, 2, 512 * K, 4 * K, 64 * K, 0x9F, 0x20, 0xD8, 0x60, BP},
};

}  // namespace

const ChipModel* find_chip_model(const uint8_t* id, int len) {
    for (const ChipModel& m : kCatalog)
        if (m.id_len == len && std::memcmp(m.id, id, len) == 0) return &m;
    // Extra bytes after a known identifier are the chip's own business.
    for (const ChipModel& m : kCatalog)
        if (m.id_len < len && std::memcmp(m.id, id, m.id_len) == 0) return &m;
    return nullptr;
}

ChipModel generic_chip_model(uint32_t size) {
    return ChipModel{{0, 0, 0}, 0, size, 4 * K, 64 * K, 0x9F, 0x20, 0xD8, 0xC7, BP};
}

}  // namespace sim
