// Read-modify-write, copy and range erase on top of a device's primitive
// operations. Flash only clears bits when programmed and erases whole
// sectors to 0xFF, so these decide when an erase is needed and keep the rest
// of an erased sector.
#include "adapters/update.h"

#include <cstring>

#include "adapters/journal.h"
#include "base/buffers.h"
#include "base/globals.h"
#include "base/output.h"

uint8_t g_ProgramAtHeaderSlot;

namespace {

uint32_t io_piece(const FlashInfo* flash) { return uint32_t{flash->io_unit} * 4; }

bool is_power_of_two(uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

// A record with a zero or odd geometry would make the walks below loop
// forever or overrun the work buffer; every work buffer of the program is
// the 128 KB one.
bool geometry_ok(const FlashInfo* flash) {
    return is_power_of_two(flash->sector_size) && flash->sector_size <= WORK_BUFFER_SIZE && io_piece(flash) != 0;
}

bool inside_flash(const FlashInfo* flash, uint32_t address, uint32_t length) {
    return uint64_t{address} + length <= flash->size;
}

// The caller's work buffer, or the adapter's when none is given; null when
// the adapter's cannot hold a sector.
uint8_t* choose_work(AdapterInfo* adapter, const FlashInfo* flash, uint8_t* work) {
    if (work != nullptr) return work;
    if (adapter->work_buffer == nullptr || adapter->work_buffer_size < flash->sector_size) return nullptr;
    return adapter->work_buffer;
}

bool can_take(uint8_t flash_byte, uint8_t data_byte) {
    return flash_byte == 0xFF || (flash_byte & data_byte) == data_byte;
}

// Reads [address, address + length) into held (a local piece when null) in
// 512-byte pieces and tests every byte against data. 0 when all can take
// their new value without an erase.
int check_in_place(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, const uint8_t* data, uint32_t length,
                   uint8_t* held) {
    uint8_t local[512];
    while (length > 0) {
        uint32_t n = length < sizeof local ? length : sizeof local;
        uint8_t* current = held != nullptr ? held : local;
        if (adapter->ops.op_read(adapter, flash, address, current, n) != 0) return -1;
        for (uint32_t i = 0; i < n; ++i) {
            if (!can_take(current[i], data[i])) return -1;
        }
        address += n;
        data += n;
        length -= n;
        if (held != nullptr) held += n;
    }
    return 0;
}

// Programs the whole sector at base back from work after its erase, one
// transfer unit at a time; with progress, verbose runs see each unit.
int write_back_sector(AdapterInfo* adapter, FlashInfo* flash, uint32_t base, const uint8_t* work, bool progress) {
    const uint32_t p = io_piece(flash);
    for (uint32_t k = 0; k < flash->sector_size; k += p) {
        uint32_t n = flash->sector_size - k < p ? flash->sector_size - k : p;
        if (program_changes(adapter, flash, base + k, work + k, nullptr, n) != 0) {
            print("Write failed at %5.5lX\n", (unsigned long)(base + k));
            return -3;
        }
        if (progress && mode_is(MODE_VERBOSE)) print("       Write at %5.5lX\r", (unsigned long)(base + k));
    }
    return 0;
}

// The first byte of [address, address + length) that does not read back as
// expected (0xFF for null); 1 and its address in *at, 0 when all do, -1 and
// *at when a read failed.
int compare_flash(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, const uint8_t* expected, uint32_t length,
                  uint32_t* at) {
    uint8_t piece[512];
    for (uint32_t done = 0; done < length;) {
        const uint32_t n = length - done < sizeof piece ? length - done : (uint32_t)sizeof piece;
        *at = address + done;
        if (adapter->ops.op_read(adapter, flash, *at, piece, n) != 0) return -1;
        for (uint32_t i = 0; i < n; ++i) {
            if (piece[i] == (expected != nullptr ? expected[done + i] : 0xFF)) continue;
            *at += i;
            return 1;
        }
        done += n;
    }
    return 0;
}

// Whether an erase of the sector in work loses anything the write keeps: a
// byte outside [offset, offset + count) that is not 0xFF. The file device
// of "-o" keeps no journal.
bool keeps_bytes(const FlashInfo* flash, const uint8_t* work, uint32_t offset, uint32_t count) {
    if (mode_is(MODE_TO_FILE)) return false;
    for (uint32_t i = 0; i < flash->sector_size; ++i) {
        if ((i < offset || i >= offset + count) && work[i] != 0xFF) return true;
    }
    return false;
}

// The journaled sector is programmed back: once the bytes it keeps around
// [offset, offset + count) read back as work holds them, the journal goes.
// The written range is the caller's to read back, as for any write. A kept
// byte that does not read back keeps the journal.
int close_journal(AdapterInfo* adapter, FlashInfo* flash, uint32_t base, const uint8_t* work, uint32_t offset,
                  uint32_t count) {
    const uint32_t end = offset + count;
    uint32_t at = 0;
    if (compare_flash(adapter, flash, base, work, offset, &at) != 0 ||
        compare_flash(adapter, flash, base + end, work + end, flash->sector_size - end, &at) != 0) {
        print("Verify failed at %5.5lX\n", (unsigned long)at);
        return -1;
    }
    return journal_clear();
}

}  // namespace

int program_changes(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, const uint8_t* data,
                    const uint8_t* held, uint32_t length) {
    auto changes = [&](uint32_t i) { return data[i] != (held != nullptr ? held[i] : 0xFF); };
    for (uint32_t i = 0; i < length;) {
        if (!changes(i)) {
            ++i;
            continue;
        }
        const uint32_t start = i;
        while (i < length && changes(i)) ++i;
        if (adapter->ops.op_write(adapter, flash, address + start, data + start, i - start) != 0) return -1;
    }
    return 0;
}

int can_program_in_place(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, const uint8_t* data,
                         uint32_t length) {
    return check_in_place(adapter, flash, address, data, length, nullptr);
}

int read_sector(AdapterInfo* adapter, FlashInfo* flash, uint32_t base, uint8_t* work) {
    const uint32_t p = io_piece(flash);
    if (p == 0) return -2;
    for (uint32_t k = 0; k < flash->sector_size; k += p) {
        uint32_t n = flash->sector_size - k < p ? flash->sector_size - k : p;
        if (adapter->ops.op_read(adapter, flash, base + k, work + k, n) != 0) return -2;
    }
    return 0;
}

namespace {

int update_range(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, const uint8_t* data, uint32_t length,
                 uint8_t* work, bool progress) {
    if (!geometry_ok(flash)) return -1;
    work = choose_work(adapter, flash, work);
    if (work == nullptr) return -1;
    // Addresses past the chip would wrap on the bus and erase nothing.
    if (!inside_flash(flash, address, length)) return -1;

    while (length != 0) {
        const uint32_t offset = address & (flash->sector_size - 1);
        const uint32_t base = address - offset;
        const uint32_t room = flash->sector_size - offset;
        const uint32_t count = length < room ? length : room;

        // The check reads the bytes the flash holds there; only those that
        // change are programmed.
        uint8_t* held = work + offset;
        if (check_in_place(adapter, flash, address, data, count, held) == 0) {
            if (program_changes(adapter, flash, address, data, held, count) != 0) return -3;
        } else {
            if (read_sector(adapter, flash, base, work) != 0) return -2;
            const bool journaled = keeps_bytes(flash, work, offset, count);
            if (journaled && journal_save(adapter, flash, base, work, flash->sector_size) != 0) return -1;
            memcpy(work + offset, data, count);
            if (adapter->ops.op_erase_range(adapter, flash, base, count) != 0) return -1;
            int status = write_back_sector(adapter, flash, base, work, progress);
            if (status != 0) return status;
            if (journaled && close_journal(adapter, flash, base, work, offset, count) != 0) return -3;
        }
        data += count;
        address += count;
        length -= count;
    }
    return 0;
}

}  // namespace

int flash_update(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, const uint8_t* data, uint32_t length,
                 uint8_t* work) {
    return update_range(adapter, flash, address, data, length, work, true);
}

int flash_update_blocks(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, const uint8_t* data,
                        uint32_t length, uint8_t* work) {
    if (!geometry_ok(flash)) return -1;
    work = choose_work(adapter, flash, work);
    if (work == nullptr) return -1;
    if (length == 0) return 0;
    if (!inside_flash(flash, address, length)) return -1;

    // A header slot owns its whole block. Only a piece that starts the block
    // takes this path: the later pieces of a longer write at the slot would
    // otherwise erase the block again and land at its start.
    const bool starts_block = is_power_of_two(flash->block_size) && (address & (flash->block_size - 1)) == 0;
    if (g_ProgramAtHeaderSlot && starts_block && flash->block_size >= length) {
        if (adapter->ops.op_erase_block == nullptr) return -1;
        const uint32_t base = address;
        if (adapter->ops.op_erase_block(adapter, flash, base) != 0) return -1;
        if (program_changes(adapter, flash, base, data, nullptr, length) != 0) {
            print("Write failed at %5.5lX\n", (unsigned long)base);
            return -3;
        }
        return 0;
    }
    if (flash->block_size < length) print("Count = %X, unexpected error!\n", (unsigned)length);

    while (length > 0) {
        // The data lands at its own place in the sector, so an unaligned
        // start or a length that is not a multiple of 4 loses nothing.
        const uint32_t offset = address & (flash->sector_size - 1);
        const uint32_t base = address - offset;
        const uint32_t room = flash->sector_size - offset;
        const uint32_t count = length < room ? length : room;

        if (read_sector(adapter, flash, base, work) != 0) return -2;
        const bool journaled = keeps_bytes(flash, work, offset, count);
        if (journaled && journal_save(adapter, flash, base, work, flash->sector_size) != 0) return -1;
        if (adapter->ops.op_erase_sector(adapter, flash, base) != 0) return -1;
        memcpy(work + offset, data, count);
        if (program_changes(adapter, flash, base, work, nullptr, flash->sector_size) != 0) {
            print("Write failed at %5.5lX\n", (unsigned long)base);
            return -3;
        }
        if (journaled && close_journal(adapter, flash, base, work, offset, count) != 0) return -3;
        if (mode_is(MODE_VERBOSE)) print("       Write at %5.5lX\r", (unsigned long)base);
        length -= count;
        address += count;
        data += count;
    }
    return 0;
}

int flash_copy(AdapterInfo* adapter, FlashInfo* flash, uint32_t source, uint32_t destination, uint32_t length) {
    while (length > 0) {
        const uint32_t n = length < IMAGE_BUFFER_SIZE ? length : IMAGE_BUFFER_SIZE;
        if (adapter->ops.op_read(adapter, flash, source, g_ImageBuffer, n) != 0) return -1;
        // Read-modify-write rather than erasing the destination's sectors
        // outright: a destination that does not fill whole sectors keeps the
        // bytes around it, and a sector shared by two pieces is not erased
        // again after its first piece was copied. Erased flash still costs no
        // erase.
        // The copy is one step of the caller's; it prints no progress of its own.
        if (update_range(adapter, flash, destination, g_ImageBuffer, n, nullptr, false) != 0) return -1;
        length -= n;
        source += n;
        destination += n;
    }
    return 0;
}

int flash_erase_range(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, uint32_t length) {
    if (!is_power_of_two(flash->sector_size) || adapter->ops.op_erase_sector == nullptr) return -1;
    uint64_t end = uint64_t{address} + length;
    if (end > flash->size) end = flash->size;
    // Start at the sector that holds the address, so that every sector the
    // range meets is erased also for an unaligned start.
    for (uint64_t at = address & ~uint64_t{flash->sector_size - 1}; at < end; at += flash->sector_size) {
        if (adapter->ops.op_erase_sector(adapter, flash, (uint32_t)at) != 0) return -1;
    }
    return 0;
}

int verify_erased(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, uint32_t length) {
    // Past its end the chip answers with bytes from its start again.
    if (address >= flash->size) return 0;
    if (length > flash->size - address) length = flash->size - address;
    uint32_t at = 0;
    if (compare_flash(adapter, flash, address, nullptr, length, &at) == 0) return 0;
    print("Erase verify failed at %5.5lX\n", (unsigned long)at);
    return -1;
}

int restore_sector(AdapterInfo* adapter, FlashInfo* flash, uint32_t base, const uint8_t* bytes) {
    if (!geometry_ok(flash) || adapter->ops.op_erase_sector == nullptr) return -1;
    if (adapter->ops.op_erase_sector(adapter, flash, base) != 0) return -1;
    if (write_back_sector(adapter, flash, base, bytes, false) != 0) return -1;
    uint32_t at = 0;
    if (compare_flash(adapter, flash, base, bytes, flash->sector_size, &at) == 0) return 0;
    print("Verify failed at %5.5lX\n", (unsigned long)at);
    return -1;
}

int erase_whole_chip_range(AdapterInfo* adapter, FlashInfo* flash) {
    if (adapter->ops.op_erase_chip != nullptr) return adapter->ops.op_erase_chip(adapter, flash);
    if (adapter->ops.op_erase_range != nullptr) return adapter->ops.op_erase_range(adapter, flash, 0, flash->size);
    return -1;
}
