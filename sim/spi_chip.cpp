// An SPI NOR flash chip as its model describes it: the read-identifier
// commands with their address phases, the status register with
// write-in-progress and the write enable latch, AND-programming by page or
// by byte, the erase units of its own opcodes, power-up protection, and a
// strict eye on the driver's command order.
#include <cstdio>
#include <cstring>

#include "sim/internal.h"

namespace sim {

namespace {

constexpr uint8_t WREN = 0x06, WRDI = 0x04, RDSR = 0x05, WRSR = 0x01, READ = 0x03, PP = 0x02, EWSR = 0x50;
constexpr uint8_t RDID = 0x9F, REMS = 0x90, RES = 0xAB, OLD_ID = 0x15;
constexpr uint8_t RDPROT = 0x3C, UNPROT = 0x39, PROT = 0x36;
constexpr uint16_t ALL_SECTORS = 0x7FF;  // the eleven protection sectors
constexpr uint32_t NOTHING = 0xFFFFFFFF;  // nothing drives the data line

constexpr uint64_t us(uint64_t n) { return n * QUS_PER_US; }

// The IdCommand bit of a read-identifier opcode, or 0.
constexpr uint8_t id_command(uint8_t opcode) {
    return opcode == RDID ? ID_JEDEC : opcode == REMS ? ID_REMS : opcode == RES ? ID_RES : opcode == OLD_ID ? ID_OLD : 0;
}

constexpr size_t MAX_ERROR_TEXTS = 1000;

}  // namespace

void SpiChip::power_on(bool start_protected) {
    if (!start_protected) return;
    if (model.protection == Protection::sectors)
        sector_locked = ALL_SECTORS;
    else
        status_high = (uint8_t)(((1u << model.bp_bits) - 1) << 2);
}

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
    // The block-protect bits guard the top of the chip: all of them set, all
    // of it; each step down half as much.
    const unsigned all = (1u << model.bp_bits) - 1;
    const unsigned bp = (status_high >> 2) & all;
    if (bp == 0) return false;
    uint32_t guarded = bp == all ? model.size : model.size >> (all - bp);
    return address >= model.size - guarded;
}

bool SpiChip::any_protected(uint32_t start, uint32_t length) const {
    for (uint32_t at = start; at - start < length; at += 0x1000)  // no protection unit is smaller than 4 KiB
        if (is_protected(at)) return true;
    return false;
}

bool SpiChip::needs_wel(const char* what, uint8_t opcode) {
    if (wel) return true;
    protocol_error(what, opcode);
    return false;
}

// The read-identifier commands. An address (or dummy) phase that the
// command lacks swallows the first three bytes the chip sends; one that the
// command needs but does not get is taken from the first three data bytes,
// while the chip drives nothing.
uint32_t SpiChip::identify(uint8_t opcode, bool has_address, uint32_t address, int count) {
    const bool needs_address = opcode == REMS || opcode == RES;
    if (needs_address && !has_address) protocol_error("read identifier without its address phase", opcode);
    const bool pair = opcode == REMS || (opcode == RES && model.res_as_rems);
    const unsigned odd = has_address ? address & 1 : 0;  // address bit 0 sends the device byte first
    uint32_t v = 0;
    for (int i = 0; i < count; ++i) {
        int at = i + (has_address && !needs_address ? 3 : 0) - (needs_address && !has_address ? 3 : 0);
        uint8_t byte;
        if (at < 0)
            byte = 0xFF;
        else if (pair)
            byte = ((at + odd) & 1) ? model.device_byte : id[0];
        else if (opcode == RES)
            byte = model.device_byte;
        else
            byte = at < id_len ? id[at] : 0x00;
        v |= (uint32_t)byte << (8 * i);
    }
    return v;
}

uint32_t SpiChip::program(uint32_t address, int count, uint32_t data, uint64_t now) {
    ++stats->program_commands;
    if (!needs_wel("program without write enable", PP)) return NOTHING;
    if (count == 0) {
        protocol_error("program without data", PP);
        return NOTHING;
    }
    if (!model.page_program && count > 1) {
        protocol_error("more than one byte to a byte-program part", (uint32_t)count);
        count = 1;  // the chip takes the first and ignores the rest
    }
    // A protected target ignores the command: write-in-progress never rises.
    uint32_t page = address & ~0xFFu;
    if (is_protected(address)) {
        wel = false;
        return NOTHING;
    }
    for (int i = 0; i < count; ++i) {
        // The chip's page buffer wraps within its 256-byte page.
        uint32_t a = wrap(page | ((address + i) & 0xFF));
        uint8_t keep = 0;
        for (const StuckBits& s : stuck_bits)
            if (s.address == a) keep |= s.mask;
        mem[a] &= (uint8_t)((data >> (8 * i)) | keep);
    }
    stats->bytes_programmed += (uint64_t)count;
    uint64_t t = times.byte_program;
    if (model.page_program && count > 1) t += (uint64_t)(times.page_program - times.byte_program) * (count - 1) / 255;
    busy_until = now + us(t);
    wel_clears_when_done = true;
    return NOTHING;
}

uint32_t SpiChip::erase(const EraseCommand& e, bool has_address, uint32_t address, uint64_t now) {
    if (!needs_wel("erase without write enable", e.opcode)) return NOTHING;
    const bool whole = e.unit == 0;
    if (!whole && !has_address) {
        protocol_error("erase without address", e.opcode);
        return NOTHING;
    }
    const uint32_t unit = whole ? model.size : e.unit;
    // The chip ignores the address bits below its unit; a driver that sends
    // them has a wrong idea of the unit.
    address = whole ? 0 : wrap(address);
    if (address % unit != 0) protocol_error("erase address not aligned", address);
    const uint32_t start = address - address % unit;
    // Any protected part refuses the whole command: nothing is erased.
    if (any_protected(start, unit)) {
        wel = false;
        return NOTHING;
    }
    const uint32_t smallest = model.smallest_unit();
    if (whole)
        ++stats->chip_erases;
    else
        ++(unit == smallest ? stats->sector_erases : stats->block_erases);
    if (!whole) ++stats->erase_counts[start];
    note_erase(start);
    bool stuck = false;
    for (uint32_t at = start; at - start < unit; at += smallest) {
        bool fails = false;
        for (uint32_t f : erase_fail)
            if (f / smallest == at / smallest) fails = true;
        if (fails)
            stuck = true;
        else
            std::memset(mem + at, 0xFF, smallest < unit ? smallest : unit);
    }
    uint64_t t = whole              ? times.chip_erase
                 : unit <= 4 * 1024  ? times.erase_4k
                 : unit <= 32 * 1024 ? times.erase_32k
                                     : times.erase_64k;
    busy_until = stuck ? NEVER : now + us(t);
    wel_clears_when_done = true;
    return NOTHING;
}

uint32_t SpiChip::write_status(int count, uint32_t data, uint64_t now) {
    const bool enabled = model.status_enable == StatusEnable::wren   ? wel
                         : model.status_enable == StatusEnable::ewsr ? ewsr
                                                                     : wel || ewsr;
    ewsr = false;
    if (!enabled) {
        protocol_error("status write without its enable", WRSR);
        return NOTHING;
    }
    // A board that holds the write-protect pin: the status register stays.
    if (protection_stuck) {
        wel = false;
        return NOTHING;
    }
    if (count == 0) {
        protocol_error("status write without data", WRSR);
        return NOTHING;
    }
    status_high = (uint8_t)(data & 0xFC);
    if (model.status_unprotects_sectors) {
        if ((data & 0x3C) == 0) sector_locked = 0;
        if ((data & 0x3C) == 0x3C) sector_locked = ALL_SECTORS;
    }
    busy_until = now + us(times.status_write);
    wel_clears_when_done = true;
    return NOTHING;
}

uint32_t SpiChip::protection_command(uint8_t opcode, bool has_address, uint32_t address) {
    if (!has_address) {
        protocol_error("protection command without address", opcode);
        return NOTHING;
    }
    int ps = protection_sector(address);
    if (opcode == RDPROT) return ((sector_locked >> ps) & 1) ? 0xFFFFFFFF : 0;
    if (!needs_wel("protection change without write enable", opcode)) return NOTHING;
    if (opcode == UNPROT) {
        if (!protection_stuck) sector_locked &= (uint16_t)~(1u << ps);
    } else {
        sector_locked |= (uint16_t)(1u << ps);
    }
    wel = false;  // completes at once
    return NOTHING;
}

uint32_t SpiChip::command(uint8_t opcode, bool has_address, uint32_t address, int count, uint32_t data,
                          uint64_t now) {
    settle(now);
    if (opcode == RDSR) {
        ewsr = false;
        return status(now) * 0x01010101u;
    }
    if (now < busy_until) {
        protocol_error("command while busy", opcode);
        return NOTHING;
    }
    if (opcode == WRSR) return write_status(count, data, now);
    ewsr = false;
    if (const uint8_t id = id_command(opcode))
        return (model.id_commands & id) ? identify(opcode, has_address, address, count) : NOTHING;
    switch (opcode) {
    case WREN:
        wel = true;
        return NOTHING;
    case WRDI:
        wel = false;
        return NOTHING;
    case EWSR:
        if (model.status_enable != StatusEnable::wren) ewsr = true;
        return NOTHING;
    case READ: {
        if (!has_address) {
            protocol_error("read without address", opcode);
            return NOTHING;
        }
        ++stats->read_commands;
        uint32_t v = 0;
        for (int i = 0; i < count; ++i) v |= (uint32_t)mem[wrap(address + i)] << (8 * i);
        return v;
    }
    case PP:
        if (!has_address) {
            ++stats->program_commands;
            protocol_error("program without address", opcode);
            return NOTHING;
        }
        return program(wrap(address), count, data, now);
    case RDPROT:
    case UNPROT:
    case PROT:
        if (model.protection == Protection::sectors) return protection_command(opcode, has_address, address);
        return NOTHING;
    default:
        break;
    }
    if (const EraseCommand* e = model.erase_command(opcode)) return erase(*e, has_address, address, now);
    // Not a command of this chip.
    return NOTHING;
}

}  // namespace sim
