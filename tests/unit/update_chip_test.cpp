// Read-modify-write, copy and range erase on the emulated chip of the
// default adapter (1 MiB, 4 KiB sectors, 64 KiB blocks), checked through the
// chip's bytes and its statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "flash/engine.h"
#include "commands/engine.h"
#include "machine_fixture.h"

namespace {

// Drives the adapter's write, update, erase and copy operations and judges them by the bytes left
// in chip() and by how far the counters in stats() have grown. The counters accumulate, so counts
// are taken against baseline_, set once the machine is loaded and again after preparing steps that
// issue commands of their own. Storing through chip() changes the contents directly and leaves the
// counters alone. After each test the protocol error count must still be zero, with the preparing
// steps included.
class UpdateChipTest : public MachineFixture {
protected:
    void SetUp() override {
        MachineFixture::SetUp();
        load(kDefaultMachineJson);
        // A fatal failure here makes the framework skip the test body, which would otherwise use a
        // null flash; TearDown still runs.
        ASSERT_NE(flash(), nullptr);
        baseline_ = stats();
    }
    void TearDown() override {
        EXPECT_EQ(stats().protocol_errors, 0u);
        MachineFixture::TearDown();
    }

    int update(uint32_t address, const std::vector<uint8_t>& data) {
        return adapter()->ops.op_update(adapter(), flash(), address, data.data(), (uint32_t)data.size(), nullptr);
    }
    // Unsigned difference, so baseline_ has to be a snapshot taken earlier from the same machine.
    uint64_t new_sector_erases() { return stats().sector_erases - baseline_.sector_erases; }
    uint64_t new_programs() { return stats().program_commands - baseline_.program_commands; }
    uint64_t new_bytes() { return stats().bytes_programmed - baseline_.bytes_programmed; }

    sim::AdapterStats baseline_{};
};

TEST_F(UpdateChipTest, WritesIntoErasedOrEqualFlashWithoutErasing) {
    std::vector<uint8_t> data(32);
    // The values run from 0x30 to 0x4F; none is 0xFF, so all 32 bytes need programming the first
    // time.
    for (size_t i = 0; i < data.size(); ++i) data[i] = (uint8_t)(0x30 + i);
    ASSERT_EQ(update(0x5010, data), 0);
    ASSERT_EQ(update(0x5010, data), 0);
    EXPECT_EQ(new_sector_erases(), 0u);
    // four bytes per command; none the second time, the bytes are there
    EXPECT_EQ(new_bytes(), 32u);
    // Both updates are in this total: 32 / 4 = 8 commands from the first and none from the second.
    EXPECT_EQ(new_programs(), 8u);
    EXPECT_EQ(0, std::memcmp(&chip()[0x5010], data.data(), data.size()));
}

// 0xFF bytes of the data into erased flash, or into a sector the update has
// just erased, are already right: the programs are exactly the bytes that
// end up other than 0xFF in what the update wrote.
TEST_F(UpdateChipTest, ErasedBytesAreNeverProgrammed) {
    std::vector<uint8_t> base(0x2000);
    // The mask keeps each byte below 0x80, so the only 0xFF bytes in a shape are those erased_at
    // puts there.
    for (size_t i = 0; i < base.size(); ++i) base[i] = (uint8_t)((i * 7 + 3) & 0x7F);
    auto erased_at = [&](size_t at, size_t n) {
        std::vector<uint8_t> d = base;
        std::fill(d.begin() + (long)at, d.begin() + (long)(at + n), 0xFF);
        return d;
    };
    // The 0xFF runs lie at the start, at the end, across the sector boundary (0xF80 to 0x107F),
    // and on one byte, the last of its four-byte word.
    const std::vector<std::vector<uint8_t>> shapes = {erased_at(0, 0x100), erased_at(0x1F00, 0x100),
                                                      erased_at(0xF80, 0x100), erased_at(0x777, 1)};
    // Each case gets its own two sectors: 4 shapes times 2 states times 0x2000 bytes covers
    // 0x10000 to 0x1FFFF.
    uint32_t at = 0x10000;
    for (const auto& data : shapes) {
        for (bool needs_erase : {false, true}) {
            SCOPED_TRACE(std::to_string(at) + (needs_erase ? " over zeros" : " into erased flash"));
            if (needs_erase) std::fill(&chip()[at], &chip()[at + 0x2000], 0x00);
            baseline_ = stats();
            ASSERT_EQ(update(at, data), 0);
            EXPECT_EQ(0, std::memcmp(&chip()[at], data.data(), data.size()));
            EXPECT_EQ(new_sector_erases(), needs_erase ? 2u : 0u);
            // For the first shape that is 0x2000 - 0x100 = 7936 bytes, for the last one 8191.
            EXPECT_EQ(new_bytes(), (uint64_t)std::count_if(data.begin(), data.end(), [](uint8_t b) { return b != 0xFF; }));
            at += 0x2000;
        }
    }
}

TEST_F(UpdateChipTest, OnesOverZeroErasesThatSectorAndKeepsItsOtherBytes) {
    std::vector<uint8_t> old(0x1000);
    for (size_t i = 0; i < old.size(); ++i) old[i] = (uint8_t)(i * 13 + 1);
    // Programming can only clear bits, so turning this zero into 0xFF takes an erase.
    old[0x800] = 0x00;
    ASSERT_EQ(adapter()->ops.op_write(adapter(), flash(), 0x7000, old.data(), 0x1000), 0);
    baseline_ = stats();

    ASSERT_EQ(update(0x7800, {0xFF, 0xFF, 0xFF, 0xFF}), 0);

    EXPECT_EQ(new_sector_erases(), 1u);
    // erase_counts is not taken against baseline_, so a 1 also shows that the op_write above
    // erased nothing here.
    EXPECT_EQ(stats().erase_counts.at(0x7000), 1u);
    std::vector<uint8_t> expected = old;
    std::memset(&expected[0x800], 0xFF, 4);
    EXPECT_EQ(0, std::memcmp(&chip()[0x7000], expected.data(), expected.size()));
}

TEST_F(UpdateChipTest, WriteAcrossASectorBoundaryIsSplit) {
    chip()[0x9004] = 0x00;  // only the second sector needs an erase
    // 0x8FF0 plus 0x20 bytes puts 16 bytes in each sector.
    std::vector<uint8_t> data(0x20, 0xA5);
    ASSERT_EQ(update(0x8FF0, data), 0);
    EXPECT_EQ(new_sector_erases(), 1u);
    EXPECT_EQ(stats().erase_counts.count(0x8000), 0u);
    EXPECT_EQ(stats().erase_counts.at(0x9000), 1u);
    EXPECT_EQ(0, std::memcmp(&chip()[0x8FF0], data.data(), data.size()));
}

TEST_F(UpdateChipTest, SmallAdapterBufferRefusesBeforeTouchingTheChip) {
    // Half a 4 KiB sector, too little to hold one while it is erased.
    adapter()->work_buffer_size = 2048;
    sim::clear_logs();
    // Zeros could be programmed into erased flash without an erase, yet the update is still
    // refused.
    EXPECT_EQ(update(0x1000, {0x00, 0x00, 0x00, 0x00}), -1);
    EXPECT_TRUE(spi_log().empty());
}

TEST_F(UpdateChipTest, RangeEraseAndCopy) {
    std::fill(&chip()[0x1000], &chip()[0x4000], 0x00);
    std::fill(&chip()[0xFE000], &chip()[0x100000], 0x00);
    ASSERT_EQ(adapter()->ops.op_erase_range(adapter(), flash(), 0x1000, 0x3000), 0);
    EXPECT_EQ(new_sector_erases(), 3u);
    for (uint32_t sector : {0x1000u, 0x2000u, 0x3000u}) EXPECT_EQ(stats().erase_counts.at(sector), 1u) << sector;

    baseline_ = stats();
    // The range would run to 0x10E000, past the 1 MiB end; the call still succeeds.
    ASSERT_EQ(adapter()->ops.op_erase_range(adapter(), flash(), 0xFE000, 0x10000), 0);
    EXPECT_EQ(new_sector_erases(), 2u);  // 0xFE000 and 0xFF000, then the chip ends

    const std::vector<uint8_t> source = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(adapter()->ops.op_write(adapter(), flash(), 0x100, source.data(), 8), 0);
    // Taken again so that only the copy's erases count; its destination is still erased.
    baseline_ = stats();
    ASSERT_EQ(adapter()->ops.op_copy(adapter(), flash(), 0x100, 0x40000, 8), 0);
    EXPECT_EQ(new_sector_erases(), 0u);
    EXPECT_EQ(0, std::memcmp(&chip()[0x40000], source.data(), 8));
}

TEST_F(UpdateChipTest, HeaderSlotUpdateErasesOneBlock) {
    std::memset(&chip()[0x20000], 0x00, 0x100);
    std::vector<uint8_t> header(0x100, 0x3C);
    WriteJob job = write_job(adapter(), flash(), 0x20000, 0x100, memory_source(header.data()), WRITE_CHANGES);
    rewrite_units(flash(), &job, true);
    ASSERT_EQ(flash_write(adapter(), flash(), &job), 0);
    EXPECT_EQ(stats().block_erases - baseline_.block_erases, 1u);
    EXPECT_EQ(new_sector_erases(), 0u);
    EXPECT_EQ(stats().erase_counts.at(0x20000), 1u);
    EXPECT_EQ(0, std::memcmp(&chip()[0x20000], header.data(), header.size()));
}

}  // namespace
