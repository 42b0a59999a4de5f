// The update, copy and range-erase algorithms against a flash in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "flash/engine.h"
#include "base/globals.h"
#include "commands/engine.h"
#include "fake_flash.h"

namespace {

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = (uint8_t)(seed + i * 7);
    return out;
}

TEST(FlashUpdate, ErasesOnlySectorsWhoseBitsCannotBeProgrammed) {
    struct Case {
        const char* name;
        uint32_t address;
        uint32_t length;
        uint8_t before;  // every byte of the flash before the write
        uint8_t data;
        std::vector<uint32_t> erased;
    };
    const Case cases[] = {
        {"into erased flash", 0x1010, 32, 0xFF, 0x5A, {}},
        {"same bytes again", 0x1010, 32, 0x5A, 0x5A, {}},
        {"only clearing bits", 0x1010, 32, 0xF0, 0x30, {}},
        {"0xFF over 0x00", 0x1010, 32, 0x00, 0xFF, {0x1000}},
        {"across a boundary", 0x1FF0, 32, 0x00, 0xFF, {0x1000, 0x2000}},
    };
    for (const Case& c : cases) {
        FakeFlash fake(0x10000, 0x1000, 0x4000);
        std::memset(fake.bytes.data(), c.before, fake.bytes.size());
        std::vector<uint8_t> data(c.length, c.data);
        EXPECT_EQ(flash_update(fake.a(), fake.f(), c.address, data.data(), c.length, nullptr), 0) << c.name;
        EXPECT_EQ(fake.erases, c.erased) << c.name;
        for (uint32_t i = 0; i < c.length; ++i) ASSERT_EQ(fake.bytes[c.address + i], c.data) << c.name << " +" << i;
        // Bytes of a rewritten sector outside the write keep their value.
        EXPECT_EQ(fake.bytes[c.address - 1], c.before) << c.name;
        EXPECT_EQ(fake.bytes[c.address + c.length], c.before) << c.name;
    }
}

// The plan of one unit, decided from what the flash holds before any
// command goes out: what it reads, and what it will do.
TEST(PlanUnit, DecidesFromTheBytesOfTheUnit) {
    struct Case {
        const char* name;
        uint8_t around, before, data;  // the sector's bytes, those of the range, the new ones
        uint32_t address, length;
        WritePolicy policy;
        bool program, erase, journal, in_work;
    };
    const Case cases[] = {
        {"into erased flash", 0x5A, 0xFF, 0x12, 0x1010, 32, WRITE_CHANGES, true, false, false, false},
        {"the bytes it holds", 0x5A, 0x34, 0x34, 0x1010, 32, WRITE_CHANGES, false, false, false, false},
        {"only clearing bits", 0x5A, 0xF0, 0x30, 0x1010, 32, WRITE_CHANGES, true, false, false, false},
        {"a 1 bit back, old bytes around", 0x5A, 0x00, 0x01, 0x1010, 32, WRITE_CHANGES, true, true, true, true},
        {"a 1 bit back, erased around", 0xFF, 0x00, 0x01, 0x1010, 32, WRITE_CHANGES, true, true, false, true},
        {"a whole sector that needs an erase", 0x5A, 0x00, 0x01, 0x1000, 0x1000, WRITE_CHANGES, true, true, false, false},
        {"rewrite policy, the bytes it holds", 0x5A, 0x34, 0x34, 0x1010, 32, WRITE_ERASE, false, true, true, true},
        {"erase first, a whole sector", 0x5A, 0x00, 0xFF, 0x1000, 0x1000, WRITE_ERASE, true, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFlash fake(0x10000, 0x1000, 0x4000);
        std::fill(&fake.bytes[0x1000], &fake.bytes[0x2000], c.around);
        std::fill(&fake.bytes[c.address], &fake.bytes[c.address + c.length], c.before);
        const std::vector<uint8_t> data(c.length, c.data);
        WriteJob job = write_job(fake.a(), fake.f(), c.address, c.length, memory_source(data.data()), c.policy);
        UnitPlan plan{};
        ASSERT_EQ(plan_unit(fake.a(), fake.f(), &job, c.address, &plan), 0);
        EXPECT_EQ(plan.address, 0x1000u);
        EXPECT_EQ(plan.first, c.address - 0x1000);
        EXPECT_EQ(plan.count, c.length);
        EXPECT_EQ(plan.program, c.program);
        EXPECT_EQ(plan.erase, c.erase);
        EXPECT_EQ(plan.journal, c.journal);
        EXPECT_EQ(plan.in_work, c.in_work);
        EXPECT_TRUE(fake.writes.empty() && fake.erases.empty()) << "a plan sends no command";
        // An erase-first unit written whole is not even read.
        if (c.policy == WRITE_ERASE && c.length == 0x1000) {
            EXPECT_EQ(fake.reads, 0);
        }
    }
}

TEST(FlashUpdate, RewriteKeepsTheRestOfTheSector) {
    FakeFlash fake(0x10000, 0x1000, 0x4000);
    std::vector<uint8_t> old = pattern(0x1000, 3);
    std::memcpy(&fake.bytes[0x3000], old.data(), old.size());
    const uint8_t data[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

    ASSERT_EQ(flash_update(fake.a(), fake.f(), 0x3100, data, sizeof data, fake.work.data()), 0);

    EXPECT_EQ(fake.erases, std::vector<uint32_t>{0x3000});
    for (uint32_t i = 0; i < 0x1000; ++i) {
        uint8_t expected = (i >= 0x100 && i < 0x108) ? 0xFF : old[i];
        ASSERT_EQ(fake.bytes[0x3000 + i], expected) << "offset " << i;
    }
    // Written back in 16-byte transfer units, and within them only the bytes
    // that the erase did not already leave right: no write holds a 0xFF.
    size_t written = 0;
    for (const auto& w : fake.writes) {
        EXPECT_EQ(w.address / 16, (w.address + w.length - 1) / 16) << std::hex << w.address;
        for (uint32_t i = 0; i < w.length; ++i) EXPECT_NE(fake.bytes[w.address + i], 0xFF) << std::hex << w.address + i;
        written += w.length;
    }
    const uint8_t* sector = &fake.bytes[0x3000];
    EXPECT_EQ(written, (size_t)std::count_if(sector, sector + 0x1000, [](uint8_t b) { return b != 0xFF; }));
}

TEST(FlashUpdate, SplitsAtSectorBoundaries) {
    // The first part fits in place, the second needs its sector erased.
    FakeFlash fake(0x10000, 0x1000, 0x4000);
    fake.bytes[0x2004] = 0x00;
    std::vector<uint8_t> data(0x20, 0x11);
    ASSERT_EQ(flash_update(fake.a(), fake.f(), 0x1FF0, data.data(), 0x20, nullptr), 0);
    EXPECT_EQ(fake.erases, std::vector<uint32_t>{0x2000});
    ASSERT_GE(fake.writes.size(), 1u);
    EXPECT_EQ(fake.writes[0].address, 0x1FF0u);
    EXPECT_EQ(fake.writes[0].length, 0x10u);
}

TEST(FlashUpdate, RefusesBeforeTouchingTheFlash) {
    const uint8_t data[4] = {1, 2, 3, 4};
    {
        SCOPED_TRACE("adapter work buffer smaller than a sector");
        FakeFlash fake(0x20000, 0x10000, 0x10000);
        fake.adapter.work_buffer_size = 0x8000;
        EXPECT_EQ(flash_update(fake.a(), fake.f(), 0, data, 4, nullptr), -1);
        EXPECT_EQ(flash_update_blocks(fake.a(), fake.f(), 0, data, 4, nullptr), -1);
        EXPECT_EQ(fake.reads, 0);
        EXPECT_TRUE(fake.writes.empty());
        EXPECT_TRUE(fake.erases.empty());
    }
    {
        SCOPED_TRACE("range past the end of the chip");
        FakeFlash fake(0x10000, 0x1000, 0x4000);
        EXPECT_EQ(flash_update(fake.a(), fake.f(), 0xFFFE, data, 4, nullptr), -1);
        EXPECT_EQ(fake.reads, 0);
    }
}

TEST(FlashUpdate, FailuresGiveTheCodeOfTheStep) {
    struct Case {
        const char* name;
        int64_t FakeFlash::*fault;
        int expected;
        const char* text;
    };
    const Case cases[] = {
        {"read", &FakeFlash::fail_read_at, -2, "Read failed at 01010\n"},
        {"erase", &FakeFlash::fail_erase_at, -1, ""},
        {"write-back", &FakeFlash::fail_write_at, -3, "Write failed at 01020\n"},
    };
    for (const Case& c : cases) {
        PrintCapture out;
        FakeFlash fake(0x10000, 0x1000, 0x4000);
        fake.bytes[0x1000] = 0x00;  // forces the read-modify-write of sector 0x1000
        fake.bytes[0x1020] = 0x00;  // a kept byte that the write-back programs
        fake.*c.fault = 0x1020;
        std::vector<uint8_t> data(16, 0xFF);
        // The plan reads the written bytes first, so the read fault strikes
        // where it reads the rest of the sector.
        EXPECT_EQ(flash_update(fake.a(), fake.f(), 0x1000, data.data(), 16, nullptr), c.expected) << c.name;
        EXPECT_EQ(PrintCapture::text, c.text) << c.name;
    }
}

// One line per 4 KiB and the last piece of each sector's part of the range.
TEST(FlashUpdate, VerboseUpdateShowsTheLastPieceOfEachSectorItWrote) {
    PrintCapture out;
    FakeFlash fake(0x10000, 0x1000, 0x4000);
    g_ModeFlags = MODE_VERBOSE;
    fake.flash.io_unit = 32;  // 128-byte pieces
    const std::vector<uint8_t> data(0x1100, 0x5A);
    ASSERT_EQ(flash_update(fake.a(), fake.f(), 0xF80, data.data(), (uint32_t)data.size(), nullptr), 0);
    EXPECT_EQ(PrintCapture::text, "       Write at 00F80\r       Write at 01F80\r       Write at 02000\r");
}

// A rewrite of every unit, as a write that starts at an image header slot
// makes it on a family that erases the slot's block first.
int update_at_slot(FakeFlash& fake, uint32_t address, const uint8_t* data, uint32_t length) {
    WriteJob job = write_job(fake.a(), fake.f(), address, length, memory_source(data), WRITE_CHANGES);
    rewrite_units(fake.f(), &job, true);
    return flash_write(fake.a(), fake.f(), &job);
}

// The erase layout: a larger erase of the list where every unit inside it
// needs its erase anyway and it takes less time; the bytes outside the
// range, the console text and the result are those of unit-by-unit erases.
TEST(EraseLayout, LargerErasesOnlyWhereEveryUnitInsideNeedsOne) {
    struct Case {
        const char* name;
        uint32_t address, length;
        uint32_t held_at;  // a sector that holds the new bytes already; 0: none
        uint16_t chip_ms;  // the chip erase's typical time; 0: the list has none
        int chip_erases;
        std::vector<uint32_t> blocks, sectors;
    };
    const Case cases[] = {
        {"the whole chip", 0, 0x40000, 0, 300, 1, {}, {}},
        {"a chip erase slower than its blocks", 0, 0x40000, 0, 500, 0, {0, 0x10000, 0x20000, 0x30000}, {}},
        {"one sector holds its bytes", 0, 0x40000, 0x23000, 300, 0, {0, 0x10000, 0x30000},
         {0x20000, 0x21000, 0x22000, 0x24000, 0x25000, 0x26000, 0x27000, 0x28000, 0x29000, 0x2A000, 0x2B000,
          0x2C000, 0x2D000, 0x2E000, 0x2F000}},
        {"inside units at both ends", 0x0F800, 0x20900, 0, 300, 0, {0x10000, 0x20000}, {0xF000, 0x30000}},
        {"no block erase at all", 0x10000, 0x10000, 0, 0, 0, {0x10000}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text[2];
        for (int layout = 0; layout < 2; ++layout) {
            PrintCapture out;
            FakeFlash fake(0x40000, 0x1000, 0x10000);
            g_ModeFlags = MODE_VERBOSE;
            const std::vector<uint8_t> old = pattern(0x40000, 3), data = pattern(c.length, 200);
            std::memcpy(fake.bytes.data(), old.data(), old.size());
            if (c.held_at != 0) std::memcpy(&fake.bytes[c.held_at], &data[c.held_at - c.address], 0x1000);
            if (c.chip_ms != 0) fake.add_chip_erase(c.chip_ms);
            if (layout == 0) fake.erase_list[1] = fake.erase_list[2] = EraseUnit{};
            ASSERT_EQ(flash_update(fake.a(), fake.f(), c.address, data.data(), c.length, nullptr), 0);
            EXPECT_EQ(0, std::memcmp(&fake.bytes[c.address], data.data(), c.length));
            EXPECT_EQ(0, std::memcmp(fake.bytes.data(), old.data(), c.address));
            EXPECT_EQ(0, std::memcmp(&fake.bytes[c.address + c.length], &old[c.address + c.length],
                                     old.size() - c.address - c.length));
            text[layout] = PrintCapture::text;
            if (layout == 0) continue;
            EXPECT_EQ(fake.chip_erases, c.chip_erases);
            EXPECT_EQ(fake.block_erases, c.blocks);
            EXPECT_EQ(fake.erases, c.sectors);
        }
        EXPECT_EQ(text[1], text[0]);
    }
}

TEST(FlashUpdateBlocks, HeaderSlotErasesItsBlockOnceAndKeepsTheRest) {
    FakeFlash fake(0x100000, 0x1000, 0x10000);
    std::vector<uint8_t> old = pattern(0x20000, 4);
    std::memcpy(&fake.bytes[0x20000], old.data(), old.size());
    std::vector<uint8_t> data = pattern(0x400, 9);
    ASSERT_EQ(update_at_slot(fake, 0x20000, data.data(), 0x400), 0);
    EXPECT_EQ(fake.block_erases, std::vector<uint32_t>{0x20000});
    EXPECT_TRUE(fake.erases.empty());
    EXPECT_EQ(0, std::memcmp(&fake.bytes[0x20000], data.data(), data.size()));
    // The block past the header is not the slot's: its bytes are put back.
    EXPECT_EQ(0, std::memcmp(&fake.bytes[0x20400], &old[0x400], 0x20000 - 0x400));
}

TEST(FlashUpdateBlocks, LaterPiecesOfASlotWriteKeepTheFirst) {
    // A write at a slot in two pieces: the second starts inside the block.
    FakeFlash fake(0x100000, 0x1000, 0x10000);
    std::vector<uint8_t> data = pattern(0x8000, 21);
    ASSERT_EQ(update_at_slot(fake, 0xA0000, data.data(), 0x4000), 0);
    ASSERT_EQ(update_at_slot(fake, 0xA4000, data.data() + 0x4000, 0x4000), 0);
    EXPECT_EQ(fake.block_erases, std::vector<uint32_t>{0xA0000});
    EXPECT_EQ(0, std::memcmp(&fake.bytes[0xA0000], data.data(), data.size()));
}

TEST(FlashUpdateBlocks, OutsideASlotRewritesEverySectorItTouches) {
    PrintCapture out;
    FakeFlash fake(0x100000, 0x1000, 0x10000);
    std::vector<uint8_t> old = pattern(0x3000, 1);
    std::memcpy(&fake.bytes[0x40000], old.data(), old.size());
    std::vector<uint8_t> data = pattern(0x1800, 77);
    // Unaligned start and a length that is not a multiple of 4: the data
    // still lands at its own addresses.
    ASSERT_EQ(flash_update_blocks(fake.a(), fake.f(), 0x40802, data.data(), 0x17FF, nullptr), 0);
    EXPECT_EQ(fake.erases, (std::vector<uint32_t>{0x40000, 0x41000, 0x42000}));
    for (uint32_t i = 0; i < 0x3000; ++i) {
        uint32_t at = 0x40000 + i;
        uint8_t expected = (at >= 0x40802 && at < 0x40802 + 0x17FF) ? data[at - 0x40802] : old[i];
        ASSERT_EQ(fake.bytes[at], expected) << std::hex << at;
    }
    EXPECT_EQ(PrintCapture::text, "");
}

TEST(FlashUpdateBlocks, LongerThanABlockWarnsAndGoesOn) {
    PrintCapture out;
    FakeFlash fake(0x100000, 0x1000, 0x1000);
    std::vector<uint8_t> data(0x2000, 0x42);
    ASSERT_EQ(flash_update_blocks(fake.a(), fake.f(), 0x20000, data.data(), 0x2000, nullptr), 0);
    EXPECT_EQ(PrintCapture::text, "Count = 2000, unexpected error!\n");
    EXPECT_EQ(fake.erases, (std::vector<uint32_t>{0x20000, 0x21000}));
    EXPECT_TRUE(fake.block_erases.empty());
    EXPECT_EQ(flash_update_blocks(fake.a(), fake.f(), 0x20000, data.data(), 0, nullptr), 0);
}

// Exactly the range inside the chip ends erased; every other byte keeps its
// value, and a sector that is erased already gets no erase.
TEST(FlashEraseRange, ErasesTheRangeWithinTheChipAndNothingElse) {
    struct Case {
        const char* name;
        uint32_t address;
        uint32_t length;
        std::vector<uint32_t> erased;
        uint32_t first, end;  // the bytes that end as 0xFF
    };
    const Case cases[] = {
        {"three sectors", 0x1000, 0x3000, {0x1000, 0x2000, 0x3000}, 0x1000, 0x4000},
        {"stops at the chip size", 0xE000, 0x8000, {0xE000, 0xF000}, 0xE000, 0x10000},
        {"length wraps past 4 GiB", 0xF000, 0xFFFFF000, {0xF000}, 0xF000, 0x10000},
        {"unaligned start and end", 0x1800, 0x1000, {0x1000, 0x2000}, 0x1800, 0x2800},
        {"a sector that is erased already", 0x5000, 0x1000, {}, 0x5000, 0x6000},
        {"nothing", 0x1000, 0, {}, 0, 0},
        {"beyond the chip", 0x10000, 0x1000, {}, 0, 0},
    };
    for (const Case& c : cases) {
        FakeFlash fake(0x10000, 0x1000, 0x4000);
        const std::vector<uint8_t> old = pattern(0x10000, 1);
        fake.bytes = old;
        std::fill(&fake.bytes[0x5000], &fake.bytes[0x6000], 0xFF);
        EXPECT_EQ(flash_erase_range(fake.a(), fake.f(), c.address, c.length), 0) << c.name;
        EXPECT_EQ(fake.erases, c.erased) << c.name;
        for (uint32_t at = 0; at < 0x10000; ++at) {
            const uint8_t expected = at >= c.first && at < c.end ? 0xFF : at >= 0x5000 && at < 0x6000 ? 0xFF : old[at];
            ASSERT_EQ(fake.bytes[at], expected) << c.name << " at " << std::hex << at;
        }
    }
    FakeFlash fake(0x10000, 0x1000, 0x4000);
    fake.bytes = pattern(0x10000, 2);
    fake.fail_erase_at = 0x2000;
    EXPECT_EQ(flash_erase_range(fake.a(), fake.f(), 0, 0x4000), -1);
    EXPECT_EQ(fake.erases, (std::vector<uint32_t>{0, 0x1000, 0x2000}));
}

TEST(FlashCopy, CopiesWithoutErasingErasedFlash) {
    FakeFlash fake(0x100000, 0x1000, 0x10000);
    std::vector<uint8_t> source = pattern(0x9000, 5);
    std::memcpy(&fake.bytes[0x10000], source.data(), source.size());
    ASSERT_EQ(flash_copy(fake.a(), fake.f(), 0x10000, 0x80000, 8), 0);
    ASSERT_EQ(flash_copy(fake.a(), fake.f(), 0x10000, 0x90000, 0x9000), 0);
    EXPECT_TRUE(fake.erases.empty());
    EXPECT_EQ(0, std::memcmp(&fake.bytes[0x80000], source.data(), 8));
    EXPECT_EQ(0, std::memcmp(&fake.bytes[0x90000], source.data(), source.size()));
}

TEST(FlashCopy, OverwrittenDestinationKeepsItsNeighbours) {
    // Eight bytes into the middle of a written sector; and a copy whose 16 KB
    // pieces share a 64 KB sector, of which only the second piece needs an
    // erase.
    FakeFlash fake(0x100000, 0x10000, 0x10000);
    std::vector<uint8_t> around = pattern(0x10000, 11);
    std::memcpy(&fake.bytes[0x40000], around.data(), around.size());
    std::vector<uint8_t> source = pattern(0x8000, 200);
    std::memcpy(&fake.bytes[0x10000], source.data(), source.size());
    std::memset(&fake.bytes[0x64000], 0x00, 0x4000);

    ASSERT_EQ(flash_copy(fake.a(), fake.f(), 0x10000, 0x40123, 8), 0);
    ASSERT_EQ(flash_copy(fake.a(), fake.f(), 0x10000, 0x60000, 0x8000), 0);

    for (uint32_t i = 0; i < 0x10000; ++i) {
        uint32_t at = 0x40000 + i;
        uint8_t expected = (at >= 0x40123 && at < 0x4012B) ? source[at - 0x40123] : around[i];
        ASSERT_EQ(fake.bytes[at], expected) << std::hex << at;
    }
    EXPECT_EQ(0, std::memcmp(&fake.bytes[0x60000], source.data(), source.size()));
    EXPECT_EQ(fake.erases, (std::vector<uint32_t>{0x40000, 0x60000}));
}

TEST(FlashCopy, FailsWhenAReadOrWriteFails) {
    FakeFlash fake(0x10000, 0x1000, 0x4000);
    std::memset(&fake.bytes[0x100], 0x5A, 16);  // something to program
    fake.fail_read_at = 0x100;
    EXPECT_EQ(flash_copy(fake.a(), fake.f(), 0x100, 0x2000, 16), -1);
    fake.fail_read_at = -1;
    fake.fail_write_at = 0x2000;
    EXPECT_EQ(flash_copy(fake.a(), fake.f(), 0x100, 0x2000, 16), -1);
}

}  // namespace
