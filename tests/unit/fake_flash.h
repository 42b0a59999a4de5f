// A flash chip in a byte array, behind an adapter whose FlashOps drive it:
// programming only clears bits, erases set a whole sector or block to 0xFF.
// It counts what the algorithms ask of it and can be told to fail.
//
//   FakeFlash fake(65536, 4096, 16384);
//   fake.adapter.ops.op_update(&fake.adapter, &fake.flash, 0x1000, data, 16, nullptr);
//   EXPECT_TRUE(fake.erases.empty());
//
// One fake is active at a time (the operations find it through `active`);
// making one clears the mode flags.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "families/family.h"
#include "flash/engine.h"
#include "base/globals.h"
#include "base/output.h"
#include "commands/engine.h"
#include "print_capture.h"
#include "scratch_folder.h"

struct FakeFlash {
    struct Write {
        uint32_t address;
        uint32_t length;
    };

    ScratchFolder folder;  // the update algorithms keep their journal in the current folder
    std::vector<uint8_t> bytes;
    // The sector, and the block where it is larger: a block erase takes less
    // time than its sectors'.
    EraseUnit erase_list[ERASE_UNITS] = {};
    std::vector<uint8_t> work = std::vector<uint8_t>(WORK_BUFFER_SIZE);
    AdapterInfo adapter{};
    FlashInfo flash{};

    std::vector<uint32_t> erases;        // sector erases, aligned start
    std::vector<uint32_t> block_erases;  // block erases, aligned start
    int chip_erases = 0;
    std::vector<Write> writes;
    int reads = 0;

    // Failure injection: the operation fails when it touches this address.
    int64_t fail_read_at = -1;
    int64_t fail_write_at = -1;
    int64_t fail_erase_at = -1;

    static inline FakeFlash* active = nullptr;

    FakeFlash(uint32_t size, uint32_t sector_size, uint32_t block_size) : bytes(size, 0xFF) {
        active = this;
        g_ModeFlags = 0;
        flash.size = size;
        flash.sector_size = sector_size;
        erase_list[0] = {sector_size, 100, 10, 0x20, 0};
        if (block_size > sector_size) erase_list[1] = {block_size, 100, 100, 0xD8, 0};
        flash.erases = erase_list;
        flash.io_unit = 4;
        adapter.device_id = 0x5D07;
        adapter.caps = capabilities(adapter.device_id);
        adapter.work_buffer = work.data();
        adapter.work_buffer_size = (uint32_t)work.size();
        adapter.ops.op_read = read;
        adapter.ops.op_write = write;
        adapter.ops.op_erase = erase;
        adapter.ops.op_erase_range = flash_erase_range;
        adapter.ops.op_update = flash_update;
        adapter.ops.op_copy = flash_copy;
    }
    ~FakeFlash() { active = nullptr; }

    AdapterInfo* a() { return &adapter; }
    FlashInfo* f() { return &flash; }

    static bool touches(int64_t at, uint32_t address, uint32_t length) {
        return at >= address && at < int64_t{address} + length;
    }

    static int read(AdapterInfo*, FlashInfo*, uint32_t address, uint8_t* destination, uint32_t length) {
        FakeFlash& self = *active;
        ++self.reads;
        if (touches(self.fail_read_at, address, length) || uint64_t{address} + length > self.bytes.size())
            return -1;
        for (uint32_t i = 0; i < length; ++i) destination[i] = self.bytes[address + i];
        return 0;
    }

    static int write(AdapterInfo*, FlashInfo*, uint32_t address, const uint8_t* source, uint32_t length) {
        FakeFlash& self = *active;
        self.writes.push_back({address, length});
        if (touches(self.fail_write_at, address, length) || uint64_t{address} + length > self.bytes.size())
            return -1;
        for (uint32_t i = 0; i < length; ++i) self.bytes[address + i] &= source[i];
        return 0;
    }

    static int erase_unit(std::vector<uint32_t>& log, uint32_t address, uint32_t unit) {
        FakeFlash& self = *active;
        uint32_t base = address & ~(unit - 1);
        log.push_back(base);
        if (touches(self.fail_erase_at, base, unit)) return -1;
        for (uint32_t i = 0; i < unit && base + i < self.bytes.size(); ++i) self.bytes[base + i] = 0xFF;
        return 0;
    }
    static int erase(AdapterInfo*, FlashInfo* flash, const EraseUnit* unit, uint32_t address) {
        if (unit->size == 0) {
            ++active->chip_erases;
            std::fill(active->bytes.begin(), active->bytes.end(), 0xFF);
            return 0;
        }
        return erase_unit(unit == flash->erases ? active->erases : active->block_erases, address, unit->size);
    }
    // A chip erase of this typical time at the end of the list.
    void add_chip_erase(uint16_t typical_ms) {
        erase_list[erase_list[1].limit_ms != 0 ? 2 : 1] = {0, 1000, typical_ms, 0xC7, 0};
    }
};
