// An SPI NOR flash chip: status register with write-in-progress and the
// write enable latch, AND-programming, erase units, protection, and a strict
// eye on the driver's command order.
#include <cstdio>
#include <cstring>

#include "sim/internal.h"

namespace sim {

namespace {

constexpr uint8_t WREN = 0x06, WRDI = 0x04, RDSR = 0x05, WRSR = 0x01, READ = 0x03, PP = 0x02;
constexpr uint8_t RDPROT = 0x3C, UNPROT = 0x39, PROT = 0x36;

constexpr uint64_t us(uint64_t n) { return n * QUS_PER_US; }

constexpr size_t MAX_ERROR_TEXTS = 1000;

}  // namespace

void SpiChip::protocol_error(const char* what, uint32_t value) {
    ++stats->protocol_errors;
    if (errors->size() < MAX_ERROR_TEXTS) {
        char text[96];
        std::snprintf(text, sizeof text, "%s 0x%X", what, (unsigned)value);
        errors->push_back(text);
    }
}

void SpiChip::settle(uint64_t now) {
    if (now >= busy_until && wel_clears_when_done) {
        wel = false;
        wel_clears_when_done = false;
    }
}

uint8_t SpiChip::status(uint64_t now) {
    settle(now);
    uint8_t s = status_high & 0xFC;
    if (now < busy_until) s |= 0x01;
    if (wel) s |= 0x02;
    return s;
}

// Addresses wrap at the end of the chip. Catalog chips are a power of two,
// where a mask spares a division on every command.
uint32_t SpiChip::wrap(uint32_t address) const {
    const uint32_t size = model.size;
    return (size & (size - 1)) == 0 ? address & (size - 1) : address % size;
}

// Top-split layout: 64 KiB sectors up to 0x70000, then 32K, 8K, 8K, 16K.
int SpiChip::protection_sector(uint32_t address) const {
    address = wrap(address);
    if (address < 0x70000) return (int)(address >> 16);
    if (address < 0x78000) return 7;
    if (address < 0x7A000) return 8;
    if (address < 0x7C000) return 9;
    return 10;
}

bool SpiChip::is_protected(uint32_t address) const {
    address = wrap(address);
    if (model.protection == Protection::sectors) return (sector_locked >> protection_sector(address)) & 1;
    // Block-protect bits 2-4 guard the top of the chip: 7 all of it, each
    // step down half as much.
    unsigned bp = (status_high >> 2) & 7;
    if (bp == 0) return false;
    uint32_t guarded = bp == 7 ? model.size : model.size >> (7 - bp);
    return address >= model.size - guarded;
}

bool SpiChip::needs_wel(const char* what, uint8_t opcode) {
    if (wel) return true;
    protocol_error(what, opcode);
    return false;
}

void SpiChip::program(uint32_t address, int count, uint32_t data, uint64_t now) {
    uint32_t page = address & ~0xFFu;
    for (int i = 0; i < count; ++i) {
        // The chip's page buffer wraps within its 256-byte page.
        uint32_t a = wrap(page | ((address + i) & 0xFF));
        if (is_protected(a)) continue;
        uint8_t keep = 0;
        for (const StuckBits& s : stuck_bits)
            if (s.address == a) keep |= s.mask;
        mem[a] &= (uint8_t)((data >> (8 * i)) | keep);
    }
    stats->bytes_programmed += (uint64_t)count;
    busy_until = now + us(8) * (uint64_t)count;
}

void SpiChip::erase(uint32_t start, uint32_t length, uint64_t busy_qus, uint64_t now) {
    bool stuck = false;
    uint32_t sector = model.sector_size;
    for (uint32_t at = start; at < start + length; at += 4096) {
        bool fails = false;
        for (uint32_t f : erase_fail)
            if (f / sector == at / sector) fails = true;
        if (fails) {
            stuck = true;
            continue;
        }
        if (!is_protected(at)) std::memset(mem + at, 0xFF, 4096 < length ? 4096 : length);
    }
    busy_until = stuck ? NEVER : now + busy_qus;
}

uint32_t SpiChip::command(uint8_t opcode, bool has_address, uint32_t address, int count, uint32_t data,
                          uint64_t now) {
    settle(now);
    bool busy = now < busy_until;
    if (opcode == RDSR) {
        uint8_t s = status(now);
        return s * 0x01010101u;
    }
    if (busy) {
        protocol_error("command while busy", opcode);
        return 0xFFFFFFFF;
    }
    if (opcode == model.id_opcode) {
        uint32_t v = 0;
        for (int i = 0; i < count && i < 4; ++i) v |= (uint32_t)(i < id_len ? id[i] : 0) << (8 * i);
        return v;
    }
    switch (opcode) {
    case WREN:
        wel = true;
        return 0xFFFFFFFF;
    case WRDI:
        wel = false;
        return 0xFFFFFFFF;
    case READ: {
        if (!has_address) {
            protocol_error("read without address", opcode);
            return 0xFFFFFFFF;
        }
        ++stats->read_commands;
        uint32_t v = 0;
        for (int i = 0; i < count; ++i) v |= (uint32_t)mem[wrap(address + i)] << (8 * i);
        return v;
    }
    case PP:
        ++stats->program_commands;
        if (!needs_wel("program without write enable", opcode)) return 0xFFFFFFFF;
        if (!has_address || count == 0) {
            protocol_error("program without address or data", opcode);
            return 0xFFFFFFFF;
        }
        program(wrap(address), count, data, now);
        wel_clears_when_done = true;
        return 0xFFFFFFFF;
    case WRSR:
        if (!needs_wel("status write without write enable", opcode)) return 0xFFFFFFFF;
        if (count == 0) {
            protocol_error("status write without data", opcode);
            return 0xFFFFFFFF;
        }
        status_high = (uint8_t)(data & 0xFC);
        busy_until = now + us(5000);
        wel_clears_when_done = true;
        return 0xFFFFFFFF;
    default:
        break;
    }
    if (opcode == model.sector_erase || opcode == model.block_erase || opcode == model.chip_erase) {
        bool whole = opcode == model.chip_erase;
        bool sector = !whole && opcode == model.sector_erase;
        uint32_t unit = whole ? model.size : sector ? model.sector_size : model.block_size;
        if (!needs_wel("erase without write enable", opcode)) return 0xFFFFFFFF;
        address = wrap(address);
        if (!whole && !has_address) {
            protocol_error("erase without address", opcode);
            return 0xFFFFFFFF;
        }
        if (!whole && address % unit != 0) {
            wel = false;  // the chip drops the command, and the latch with it
            protocol_error("erase address not aligned", address);
            return 0xFFFFFFFF;
        }
        uint32_t start = whole ? 0 : address;
        uint64_t busy = whole ? us(2000000) : unit <= 4096 ? us(40000) : us(300000);
        if (whole) {
            ++stats->chip_erases;
        } else {
            ++(sector ? stats->sector_erases : stats->block_erases);
            ++stats->erase_counts[start];
        }
        note_erase(start);
        erase(start, unit, busy, now);
        wel_clears_when_done = true;
        return 0xFFFFFFFF;
    }
    if (model.protection == Protection::sectors && (opcode == RDPROT || opcode == UNPROT || opcode == PROT)) {
        if (!has_address) {
            protocol_error("protection command without address", opcode);
            return 0xFFFFFFFF;
        }
        int ps = protection_sector(address);
        if (opcode == RDPROT) return ((sector_locked >> ps) & 1) ? 0xFFFFFFFF : 0;
        if (!needs_wel("protection change without write enable", opcode)) return 0xFFFFFFFF;
        if (opcode == UNPROT)
            sector_locked &= (uint16_t)~(1u << ps);
        else
            sector_locked |= (uint16_t)(1u << ps);
        wel = false;  // completes at once
        return 0xFFFFFFFF;
    }
    // Not a command of this chip: nothing drives the data line.
    return 0xFFFFFFFF;
}

}  // namespace sim
