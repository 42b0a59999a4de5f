// The parallel flash driver: chips selected by chip select, reached a byte
// at a time through the paged window, driven with the block-erase command
// set. Every operation leaves the chip in read-array mode.
#include "drivers/parallel.h"

#include "base/output.h"
#include "platform/flat.h"
#include "platform/timing.h"

const uint32_t g_ParCsConfig[4] = {0x1E13, 0x1D13, 0x1B13, 0x0F13};
const uint8_t g_ParCsAttribute[4] = {0x1E, 0x1D, 0x1B, 0x0F};

namespace {

// Commands.
constexpr uint8_t CMD_CLEAR_STATUS = 0x50, CMD_READ_ARRAY = 0xFF, CMD_READ_ID = 0x90, CMD_READ_STATUS = 0x70,
                  CMD_ERASE = 0x20, CMD_CONFIRM = 0xD0, CMD_BUFFERED_WRITE = 0xE8, CMD_LOCK_SETUP = 0x60,
                  CMD_LOCK = 0x01, CMD_UNLOCK = 0xD0, CMD_RESUME = 0xD0;

// Status bits.
constexpr uint8_t ST_READY = 0x80, ST_ERASE_SUSPENDED = 0x40, ST_VPEN = 0x08, ST_PROGRAM_SUSPENDED = 0x04,
                  ST_LOCKED = 0x02, ST_ERRORS = 0x7E;

constexpr uint32_t BLOCK_SIZE = 0x20000;
// The chips erase 128 KiB blocks and nothing else: about 1 s each.
constexpr EraseUnit kParErases[ERASE_UNITS] = {{BLOCK_SIZE, 5000, 1000, CMD_ERASE, 0}};
constexpr uint8_t IO_UNIT = 0x20;
constexpr uint32_t WRITE_BUFFER = 32;  // no buffered write may cross one of these lines

constexpr uint32_t BUFFER_REQUESTS = 50000;
constexpr uint32_t BUFFER_TIMEOUT_US = 10;
constexpr uint32_t WRITE_TIMEOUT_US = 2400000;
constexpr uint32_t LOCK_TIMEOUT_US = 7000000;
constexpr int ATTEMPTS = 3;

// BAR0 registers of the device reset.
constexpr uint32_t BUS_CTRL = 0x20104, HEARTBEAT = 0x20314, RESET_CTRL = 0xF1400, RESET = 0xF1480;
constexpr uint32_t HEARTBEAT_READS = 500000;
constexpr uint32_t BUS_CTRL_READS = 2000;
// The device holds bit 0 of RESET while it resets; about a second of bus
// reads is far more than it needs, so a device that never lets go is given up.
constexpr uint32_t RESET_READS = 1000000;

struct KnownChip {
    uint32_t flash_id;
    uint32_t size;
};
constexpr KnownChip g_ParChips[] = {
    {0x8916, 0x400000},
    {0x8917, 0x800000},
    {0x8918, 0x1000000},
    {0x891D, 0x2000000},
};

uint32_t bar0(const AdapterInfo* adapter) { return adapter->bar[0]; }

void report_status(uint32_t address, uint8_t status) {
    print("Error: Addr %8.8lX, Status: %2.2X!!\n", (unsigned long)address, (unsigned)status);
    if (status & ST_ERASE_SUSPENDED) print("Erase suspending,");
    switch ((status >> 4) & 3) {
        case 1: print("Program error,"); break;
        case 2: print("Erase error,"); break;
        case 3: print("Cmd Sequence error,"); break;
        default: break;
    }
    if (status & ST_VPEN) print("!!!!!!Vpen error, error, error......!!!!!!\a\a\a, please contact hardware engineer,");
    if (status & ST_PROGRAM_SUSPENDED) print("Program suspending,");
    if (status & ST_LOCKED) print("Block locked,");
}

bool all_erased(const uint8_t* bytes, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        if (bytes[i] != 0xFF) return false;
    return true;
}

// One piece inside a single buffer line: 0 written, -1 failed.
int write_piece(AdapterInfo* adapter, FlashInfo* flash, uint32_t at, const uint8_t* piece, uint32_t count) {
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        bool granted = false;
        for (uint32_t request = 0; request < BUFFER_REQUESTS && !granted; ++request) {
            par_write_byte(adapter, at, CMD_BUFFERED_WRITE);
            granted = par_settle(adapter, flash, BUFFER_TIMEOUT_US, at) == 0;
        }
        // A piece the chip never took is a failed write, not a skipped one.
        if (!granted) return -1;
        par_write_byte(adapter, at, (uint8_t)(count - 1));
        for (uint32_t i = 0; i < count; ++i) par_write_byte(adapter, at + i, piece[i]);
        par_write_byte(adapter, at, CMD_CONFIRM);
        int result = par_settle(adapter, flash, WRITE_TIMEOUT_US, at);
        if (result <= 0) return result;
        // positive: the block was locked and is unlocked now; write again
    }
    return -1;
}

}  // namespace

// ---- byte access ----

void par_set_page(AdapterInfo* adapter, uint16_t page) {
    if (adapter->window_page == page) return;
    flat_write32(bar0(adapter) + PAR_PAGE, (uint32_t)page << 16 | 1);
    adapter->window_page = page;
}

uint8_t par_read_byte(AdapterInfo* adapter, uint32_t address) {
    par_set_page(adapter, (uint16_t)(address >> 16));
    return flat_read8(adapter->reg_base + (address & 0xFFFF));
}

uint32_t par_read_word(AdapterInfo* adapter, uint32_t address) {
    par_set_page(adapter, (uint16_t)(address >> 16));
    return flat_read32(adapter->reg_base + (address & 0xFFFF));
}

void par_write_byte(AdapterInfo* adapter, uint32_t address, uint8_t value) {
    par_set_page(adapter, (uint16_t)(address >> 16));
    flat_write8(adapter->reg_base + (address & 0xFFFF), value);
}

void par_select_chip(AdapterInfo* adapter, uint8_t chip_select) {
    if (chip_select > 3) return;
    flat_write32(bar0(adapter) + PAR_CS_CONFIG_STAGE, g_ParCsConfig[chip_select] & ~1u);
    flat_write32(bar0(adapter) + PAR_CS_CONFIG, g_ParCsConfig[chip_select] | 1u);
}

// ---- probe and identification ----

int par_init(AdapterInfo* adapter, uint32_t window_base) {
    flat_write32(bar0(adapter) + PAR_WINDOW_CTRL, 0);
    flat_write32(bar0(adapter) + PAR_WINDOW_BASE, window_base);
    flat_write32(bar0(adapter) + PAR_PAGE, 1);
    // The page register no longer holds what the record says.
    adapter->window_page = PAR_PAGE_NONE;
    return 0;
}

int par_identify(AdapterInfo* adapter, FlashInfo* flash) {
    par_write_byte(adapter, 0, CMD_CLEAR_STATUS);
    par_write_byte(adapter, 0, CMD_READ_ARRAY);
    par_write_byte(adapter, flash->device_base, CMD_READ_ID);
    uint32_t manufacturer = par_read_byte(adapter, flash->device_base);
    uint32_t device = par_read_byte(adapter, flash->device_base + 2);
    flash->flash_id = manufacturer << 8 | device;
    bool known = false;
    for (const KnownChip& chip : g_ParChips) {
        if (chip.flash_id != flash->flash_id) continue;
        flash->size = chip.size;
        flash->erases = kParErases;
        flash->sector_size = BLOCK_SIZE;
        flash->io_unit = IO_UNIT;
        known = true;
    }
    par_write_byte(adapter, 0, CMD_READ_ARRAY);
    return known ? 0 : -1;
}

int par_find_decode_window(AdapterInfo* adapter, FlashInfo* flash) {
    for (uint32_t k = 0; k < 8; ++k) {
        uint32_t control = flat_read32(bar0(adapter) + PAR_DECODE + 16 * k);
        uint32_t base = flat_read32(bar0(adapter) + PAR_DECODE + 16 * k + 4);
        if ((control & 0x20) == 0 || (control & 0x1F) != 1) continue;
        if (((control >> 8) & 0xFF) != g_ParCsAttribute[flash->chip_select & 3]) continue;
        uint64_t window_size = ((uint64_t)(control >> 16) + 1) << 16;
        // The chip sits at the top of its window.
        flash->decode_addr = (uint32_t)((base & 0xFFFF0000u) + window_size - flash->size);
        flash->device_base = 0;
        return 1;
    }
    return 0;
}

int par_probe(AdapterInfo* adapter, FlashInfo* flash) {
    if (flash == nullptr) return par_init(adapter, adapter->reg_base);
    flash->flash_id = 0;
    flash->size = 0;
    if (flash->chip_select > 3) return -1;
    par_select_chip(adapter, flash->chip_select);
    if (par_identify(adapter, flash) != 0) return -1;
    par_find_decode_window(adapter, flash);
    return 0;
}

int par_close(AdapterInfo* adapter, FlashInfo* flash) {
    if (flash == nullptr) return 0;
    par_select_chip(adapter, flash->chip_select);
    par_write_byte(adapter, 0, CMD_READ_ARRAY);
    return 0;
}

// ---- status ----

int par_wait_status(AdapterInfo* adapter, uint8_t flags, uint32_t timeout_us, uint32_t address) {
    if (flags & 1) par_write_byte(adapter, address, CMD_READ_STATUS);
    delay_us(30);
    uint32_t polls = timeout_us / 10 + 1;
    int result;
    for (;;) {
        uint8_t status = par_read_byte(adapter, address);
        if (status & ST_READY) {
            // An error bit with the ready bit is a failed command, never a success.
            result = 0;
            if (status & ST_ERRORS) {
                report_status(address, status);
                result = status;
            }
            break;
        }
        delay_us(10);
        if (--polls == 0) {
            result = PAR_STATUS_TIMEOUT | status;
            break;
        }
    }
    if (flags & 1) par_write_byte(adapter, address, CMD_READ_ARRAY);
    return result;
}

int par_settle(AdapterInfo* adapter, FlashInfo* flash, uint32_t timeout_us, uint32_t address) {
    int status = 0;
    for (int pass = 0; pass < ATTEMPTS; ++pass) {
        status = par_wait_status(adapter, 0, timeout_us, address);
        if (status == 0) return 0;
        if (status & PAR_STATUS_TIMEOUT) return -1;  // still busy: nothing to resume or unlock
        if (status & (ST_ERASE_SUSPENDED | ST_PROGRAM_SUSPENDED)) {
            par_write_byte(adapter, address, CMD_RESUME);
            continue;
        }
        // The error bits stay set until cleared; the next command must not see them.
        par_write_byte(adapter, address, CMD_CLEAR_STATUS);
        if ((status & ST_LOCKED) == 0) return -1;
        // The command did nothing on a locked block: unlock it and let the
        // caller issue the command again (polling on would see no new result).
        if (par_lock_range(adapter, flash, address - flash->device_base, 1, 0) != 0) return -1;
        return 1;
    }
    return (status & 0x7F) != 0 ? -1 : 1;
}

// ---- erase, lock, write ----

int par_erase_block(AdapterInfo* adapter, FlashInfo* flash, uint32_t address) {
    if (address >= flash->size) return -1;
    uint32_t block = (address & ~(flash->sector_size - 1)) + flash->device_base;
    int result = -1;
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        par_write_byte(adapter, block, CMD_ERASE);
        par_write_byte(adapter, block, CMD_CONFIRM);
        // positive: the block was locked and par_settle unlocked it; erase again
        result = par_settle(adapter, flash, flash->erases[0].limit_ms * 1000, block);
        if (result < 1) break;
    }
    par_write_byte(adapter, block, CMD_READ_ARRAY);
    return result == 0 ? 0 : -1;
}

int par_erase(AdapterInfo* adapter, FlashInfo* flash, const EraseUnit*, uint32_t address) {
    if (flash == nullptr) return -1;
    par_select_chip(adapter, flash->chip_select);
    return par_erase_block(adapter, flash, address);
}

int par_lock_range(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, uint32_t length, int lock) {
    if (flash->sector_size == 0) return -1;  // no chip identified
    uint32_t first = (flash->device_base + address) & ~(flash->sector_size - 1);
    if (lock)
        print("Lock block %8.8lx\n!!", (unsigned long)first);
    else
        print("Unlock block %8.8lx!!\n", (unsigned long)first);
    // Blocks past the end of the chip would be other blocks under another name.
    uint64_t end = (uint64_t)flash->device_base + address + length;
    uint64_t chip_end = (uint64_t)flash->device_base + flash->size;
    if (end > chip_end) end = chip_end;
    for (uint64_t block = first; block < end; block += flash->sector_size) {
        par_write_byte(adapter, (uint32_t)block, CMD_LOCK_SETUP);
        par_write_byte(adapter, (uint32_t)block, lock ? CMD_LOCK : CMD_UNLOCK);
        int status = par_wait_status(adapter, 0, LOCK_TIMEOUT_US, (uint32_t)block);
        if (status != 0) {
            par_write_byte(adapter, (uint32_t)block, CMD_CLEAR_STATUS);
            par_write_byte(adapter, (uint32_t)block, CMD_READ_ARRAY);
            return status;
        }
    }
    par_write_byte(adapter, first, CMD_READ_ARRAY);
    return 0;
}

int par_buffered_write(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, const uint8_t* source,
                       uint32_t length) {
    if (length == 0) return 0;
    address += flash->device_base;
    uint32_t first = WRITE_BUFFER - address % WRITE_BUFFER;
    uint32_t piece = length < first ? length : first;
    int result = 0;
    for (uint32_t done = 0; done < length && result == 0;) {
        uint32_t at = address + done;
        // Pieces keep the first piece's length, cut short at a buffer line.
        uint32_t count = WRITE_BUFFER - at % WRITE_BUFFER;
        if (count > piece) count = piece;
        if (count > length - done) count = length - done;
        if (!all_erased(source + done, count)) result = write_piece(adapter, flash, at, source + done, count);
        done += count;
    }
    uint32_t last = address + length - 1;
    par_write_byte(adapter, last & ~(flash->sector_size - 1), CMD_READ_ARRAY);
    return result == 0 ? 0 : -1;
}

int par_write(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, const uint8_t* source, uint32_t length) {
    if (flash == nullptr) return -1;
    if (length == 0) return 0;
    if (address >= flash->size) return -1;
    if ((uint64_t)address + length > flash->size) length = flash->size - address;
    par_select_chip(adapter, flash->chip_select);
    return par_buffered_write(adapter, flash, address, source, length);
}

int par_read(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, uint8_t* destination, uint32_t length) {
    if (flash == nullptr) return -1;
    // Past the end the window shows the chip again from its start.
    if (address > flash->size || length > flash->size - address) return -1;
    address += flash->device_base;
    par_select_chip(adapter, flash->chip_select);
    par_write_byte(adapter, address, CMD_READ_ARRAY);
    uint32_t i = 0;
    uint32_t misalign = (uint32_t)((uintptr_t)destination & 3);
    if ((address & 3) == misalign) {
        uint32_t head = 4 - misalign;
        if (head > length) head = length;
        for (; i < head; ++i) destination[i] = par_read_byte(adapter, address + i);
        for (; length - i >= 4; i += 4) {
            uint32_t word = par_read_word(adapter, address + i);
            destination[i] = (uint8_t)word;
            destination[i + 1] = (uint8_t)(word >> 8);
            destination[i + 2] = (uint8_t)(word >> 16);
            destination[i + 3] = (uint8_t)(word >> 24);
        }
    }
    for (; i < length; ++i) destination[i] = par_read_byte(adapter, address + i);
    return 0;
}

// ---- control ----

int par_reset(uint32_t bar0_address, uint8_t flags) {
    flat_write32(bar0_address + BUS_CTRL, flat_read32(bar0_address + BUS_CTRL) & ~2u);
    if ((flags & 4) == 0) return 0;

    flat_write32(bar0_address + RESET, 1);
    uint32_t reads = 0;
    while (flat_read32(bar0_address + RESET) & 1)
        if (++reads == RESET_READS) return -1;
    flat_write32(bar0_address + RESET_CTRL, flat_read32(bar0_address + RESET_CTRL) & ~(1u << 24));
    flat_write32(bar0_address + BUS_CTRL, flat_read32(bar0_address + BUS_CTRL) & ~2u);

    // The heartbeat must move once the device runs again.
    uint32_t first = flat_read32(bar0_address + HEARTBEAT);
    int equal = 0;
    for (uint32_t i = 1; i < HEARTBEAT_READS; ++i) {
        uint32_t value = flat_read32(bar0_address + HEARTBEAT);
        if (value == first) ++equal;
        if (equal > 10) print("\r%lx %lx %d", (unsigned long)value, (unsigned long)first, equal);
    }

    flat_write32(bar0_address + BUS_CTRL, 2);
    for (uint32_t i = 0; i < BUS_CTRL_READS; ++i)
        if (flat_read32(bar0_address + BUS_CTRL) & 2) return 0;
    return -1;
}

int par_reset_device(AdapterInfo* adapter) { return par_reset(bar0(adapter), 4); }

int par_protect(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, uint32_t length) {
    par_select_chip(adapter, flash->chip_select);
    return par_lock_range(adapter, flash, address, length, 1);
}

// Slots in FlashOps order; the engine's own slots are the family's.
const FlashOps g_ParOps = {par_probe, par_close, par_read,         par_write,   nullptr, nullptr,
                           par_erase, nullptr,   par_reset_device, par_protect, nullptr};
