// SPI flash read, program, erase and protection, as controller commands with
// the chip's own opcodes, units and time limits.
#include <cstring>

#include "base/output.h"
#include "platform/timing.h"
#include "drivers/spi.h"

static uint32_t direct_command(const FlashInfo* flash, int opcode_index, uint32_t bits) {
    return uint32_t(spi_opcode(flash, opcode_index)) << 16 | bits;
}

// Reads whole aligned words and keeps only the requested bytes, so a partial
// word at either end never writes past the destination.
int spi_read(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, uint8_t* destination, uint32_t length) {
    if (length == 0) return 0;
    if (flash->chip == nullptr) return -1;
    uint64_t end = uint64_t(address) + length;
    for (uint64_t word = address & ~3u; word < end; word += 4) {
        adapter->reg_write(adapter, SPI_ADDR, uint32_t(word));
        spi_issue(adapter, direct_command(flash, OP_READ, 0x3430));  // read 4 bytes at the address
        if (spi_wait_ready(adapter) != 0) return -1;
        uint32_t data = adapter->reg_read(adapter, SPI_DATA);
        for (int i = 0; i < 4; ++i) {
            uint64_t at = word + i;
            if (at >= address && at < end) destination[at - address] = uint8_t(data >> (8 * i));
        }
    }
    return 0;
}

namespace {

constexpr uint8_t BLOCK_PROTECT_BITS = 0x3C;

constexpr int GROUP_AGAIN = 2;  // check_group: the group goes again, one byte per command

// A four-byte program keeps the chip busy for a while: the status is read
// from then on instead of from the start, which spares the bus the reads
// of a chip that is surely busy. The status poll still ends the command.
void wait_typical_program(const FlashInfo* flash, uint32_t count) {
    if (count == 4) delay_us_short(flash->chip->limits.program4_wait_us);
}

// The bytes of one program command: as many as the chip and the controller
// take, up to four, never past the end of a 256-byte page, where the
// chip's page buffer would wrap onto the page's start.
unsigned group_length(const FlashInfo* flash, uint32_t address, uint32_t left) {
    unsigned n = flash->program_bytes != 0 ? flash->program_bytes : 1;
    const unsigned page_left = 256 - unsigned(address & 0xFF);
    if (n > page_left) n = page_left;
    return left < n ? unsigned(left) : n;
}

// The run's first command of more than one byte is read back: a controller
// that sends fewer data bytes, or other ones, shows there, and every later
// command carries one byte. The group is programmed again when its bytes
// can still take their values; one that lost bits needs its erase unit
// written again, which is the engine's.
int check_group(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, const uint8_t* want, unsigned n) {
    flash->program_checked = 1;
    uint8_t found[4];
    if (spi_read(adapter, flash, address, found, n) != 0) return -1;
    if (memcmp(found, want, n) == 0) return 0;
    // A protected chip ignores the command: that is no controller's fault.
    if (spi_protected_at(adapter, flash, address)) return spi_stays_protected(address);
    flash->program_bytes = 1;
    print("%u-byte program did not read back at %5.5lX: one byte per command from now on\n", n,
          (unsigned long)address);
    for (unsigned i = 0; i < n; ++i) {
        if ((found[i] & want[i]) != want[i]) return WRITE_AGAIN;
    }
    return GROUP_AGAIN;
}

}  // namespace

// Each command with its own write enable and status poll.
int spi_write(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, const uint8_t* source, uint32_t length) {
    for (uint32_t i = 0; i < length;) {
        const uint32_t at = address + i;
        const unsigned n = group_length(flash, at, length - i);
        uint32_t data = 0;  // the first byte in bits 0-7
        for (unsigned k = n; k-- > 0;) data = data << 8 | source[i + k];
        if (spi_program(adapter, flash, at, data, n) != 0) return -1;
        if (n > 1 && !flash->program_checked) {
            const int checked = check_group(adapter, flash, at, source + i, n);
            if (checked == GROUP_AGAIN) continue;
            if (checked != 0) return checked;
        }
        i += n;
    }
    return 0;
}

int spi_program(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, uint32_t data, uint32_t count) {
    // The controller moves at most four bytes, a byte-program chip takes one.
    if (count < 1 || count > 4 || flash->chip == nullptr || count > flash->chip->program_bytes) return -1;
    if (spi_write_enable(adapter, flash) != 0) return -1;
    adapter->reg_write(adapter, SPI_DATA, data);
    adapter->reg_write(adapter, SPI_ADDR, address);
    spi_issue(adapter, direct_command(flash, OP_PP, 0x1030 | count << 8));
    if (spi_wait_ready(adapter) != 0) {
        print("%d timeout\n", 1590);
        return -1;
    }
    wait_typical_program(flash, count);
    if (spi_wait_status(adapter, flash, 0x01, 0x00, flash->chip->limits.program_ms) != 0) {
        uint8_t status = 0xFF;
        spi_read_status(adapter, flash, &status);
        print("write failed,flash status %X.\n", unsigned(status));
        return -1;
    }
    return 0;
}

// One erase of the list. Its unit bytes from the aligned address, or the
// whole chip, which refuses a chip erase while any part of it is protected:
// the protection goes first, by the chip's own means.
int spi_erase(AdapterInfo* adapter, FlashInfo* flash, const EraseUnit* unit, uint32_t address) {
    const uint32_t size = unit->size;
    // A unit that is no power of two would align every address wrongly.
    if (flash->chip == nullptr || (size & (size - 1)) != 0) return -1;
    if (size == 0 && spi_lift_protection(adapter, flash) != 0) return -1;
    if (spi_write_enable(adapter, flash) != 0) return -1;
    if (size != 0) adapter->reg_write(adapter, SPI_ADDR, address & ~(size - 1));
    spi_issue(adapter, uint32_t(unit->command) << 16 | (size != 0 ? 0x1030 : 0x30));
    if (spi_wait_ready(adapter) != 0) {
        // The diagnostic of the smallest unit's erase, a larger one's, the chip's.
        print("%d timeout\n", size == 0 ? 1510 : unit == flash->erases ? 1431 : 1468);
        return -1;
    }
    // Write in progress and the latch both clear, polled from the start: a
    // fixed pause first would cost more than a fast part's whole erase.
    return spi_wait_status(adapter, flash, 0x03, 0x00, unit->limit_ms) == 0 ? 0 : -1;
}

// The status register is written after the chip's own enable: 0x50 on the
// parts that take nothing else, write enable on the others. The write
// takes time of its own; the next command waits for it.
int spi_write_status(AdapterInfo* adapter, const FlashInfo* flash, uint32_t value) {
    if (flash->chip == nullptr) return -1;
    if (flash->chip->protection == PROTECT_STATUS_EWSR) {
        spi_issue(adapter, uint32_t(SPI_OP_ENABLE_STATUS_WRITE) << 16 | 0x30);
        if (spi_wait_ready(adapter) != 0) return -1;
    } else if (spi_write_enable(adapter, flash) != 0) {
        return -1;
    }
    adapter->reg_write(adapter, SPI_DATA, value);
    spi_issue(adapter, direct_command(flash, OP_WRSR, 0x130));  // one data byte sent
    if (spi_wait_ready(adapter) != 0 ||
        spi_wait_status(adapter, flash, 0x01, 0x00, flash->chip->limits.status_ms) != 0) {
        print("%d timeout\n", 1015);
        return -1;
    }
    return 0;
}

// Sector chips: a status write of 0 (a global unprotect on those that have
// one), then each protection sector. Status-bit chips: clear the
// block-protect bits, when any is set.
int spi_lift_protection(AdapterInfo* adapter, FlashInfo* flash) {
    if (spi_protects_by_sector(flash)) spi_write_status(adapter, flash, 0);
    return spi_unprotect_range(adapter, flash, 0, flash->size) == SPI_WRITABLE ? 0 : -1;
}

bool spi_protected_at(AdapterInfo* adapter, const FlashInfo* flash, uint32_t address) {
    uint8_t state = 0xFF;
    if (spi_protects_by_sector(flash))
        return spi_read_protection(adapter, protection_sector_address(address), &state) != 0 || state != 0;
    return spi_read_status(adapter, flash, &state) != 0 || (state & BLOCK_PROTECT_BITS) != 0;
}

uint32_t spi_unprotect_range(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, uint32_t length) {
    if (spi_protects_by_sector(flash)) {
        // The range lies inside the chip.
        const uint32_t first = protection_sector_address(address);
        const uint32_t top = protection_sector_address(address + (length - 1));
        for (uint32_t sector : kProtectionSectors) {
            if (sector >= first && sector <= top && spi_unprotect_sector(adapter, flash, sector) != 0) return sector;
        }
        return SPI_WRITABLE;
    }
    uint8_t status = 0;
    if (spi_read_status(adapter, flash, &status) != 0) return address;
    if ((status & BLOCK_PROTECT_BITS) == 0) return SPI_WRITABLE;
    // The bits of a part that powers up unprotected are the user's.
    if (flash->kept_status == 0 && !flash->chip->powers_up_protected) flash->kept_status = 0x100 | status;
    spi_write_status(adapter, flash, status & ~BLOCK_PROTECT_BITS);
    return spi_protected_at(adapter, flash, address) ? address : SPI_WRITABLE;
}

int spi_stays_protected(uint32_t address) {
    print("Flash sector at %5.5lX stays protected!!\n", (unsigned long)address);
    return -1;
}

// 64 KB sectors below 0x70000; the top 64 KB is split 32K/8K/8K/16K.
uint32_t protection_sector_address(uint32_t address) {
    if (address < 0x70000) return address & 0xFFFF0000;
    if (address < 0x78000) return 0x70000;
    if (address < 0x7A000) return 0x78000;
    if (address < 0x7C000) return 0x7A000;
    return 0x7C000;
}

static int read_protection(AdapterInfo* adapter, uint32_t address, uint8_t* state, int site) {
    adapter->reg_write(adapter, SPI_ADDR, address);
    spi_issue(adapter, uint32_t(SPI_OP_READ_PROTECTION) << 16 | 0x3130);  // address, read 1 byte
    if (spi_wait_ready(adapter) != 0) {
        print("%d timeout\n", site);
        return -1;
    }
    *state = uint8_t(adapter->reg_read(adapter, SPI_DATA));
    return 0;
}

int spi_read_protection(AdapterInfo* adapter, uint32_t address, uint8_t* state) {
    return read_protection(adapter, address, state, 1090);
}

// -1 when the sector is still protected at the chip's limit, or when the
// controller stops answering.
int spi_unprotect_sector(AdapterInfo* adapter, const FlashInfo* flash, uint32_t address) {
    address = protection_sector_address(address);
    uint8_t state = 0xFF;
    if (read_protection(adapter, address, &state, 1090) != 0) return -1;
    if (state == 0) return 0;
    if (spi_write_enable(adapter, flash) != 0) return -1;
    adapter->reg_write(adapter, SPI_ADDR, address);
    spi_issue(adapter, uint32_t(SPI_OP_UNPROTECT_SECTOR) << 16 | 0x1030);  // address, no data
    if (spi_wait_ready(adapter) != 0) return -1;
    Stopwatch watch;
    stopwatch_start(&watch);
    for (;;) {
        const bool last = stopwatch_passed(&watch, flash->chip->limits.status_ms);
        if (read_protection(adapter, address, &state, 1171) != 0) return -1;
        if (state == 0) return 0;
        if (last) return -1;
        stopwatch_pause_us(&watch, 10);
    }
}

// The user's block-protect bits go back on.
int spi_close(AdapterInfo* adapter, FlashInfo* flash) {
    if (flash == nullptr || flash->kept_status == 0) return 0;
    const uint8_t status = (uint8_t)flash->kept_status;
    flash->kept_status = 0;
    return spi_write_status(adapter, flash, status) == 0 ? 0 : -1;
}

// Slots in FlashOps order; the engine's own slots are the family's.
int spi_unprotect(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, uint32_t length) {
    if (flash->chip == nullptr) return 0;
    const uint32_t stuck = spi_unprotect_range(adapter, flash, address, length);
    return stuck == SPI_WRITABLE ? 0 : spi_stays_protected(stuck);
}

const FlashOps g_SpiOps = {spi_probe, spi_close, spi_read, spi_write,     nullptr,
                           nullptr,   spi_erase, nullptr,  nullptr, nullptr, spi_unprotect};
