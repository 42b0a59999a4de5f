// The chip operations on every part of the emulated PC's catalog, in
// process: read-modify-write at unaligned offsets into random contents, and
// the sector and block erase, each changing exactly the bytes it should, at
// the datasheets' typical and maximum times.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "families/adapter_table.h"
#include "flash/engine.h"
#include "machine_fixture.h"
#include "real_chip_parts.h"

namespace {

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (uint8_t& b : v) b = uint8_t(gen());
    return v;
}

class RealChipOperations : public MachineFixture, public ::testing::WithParamInterface<RealPart> {
protected:
    // A fresh machine of the part at the given timing (and timer mode),
    // its chip full of random bytes.
    void power_on(const char* timing, int timer_mode = 3) {
        const RealPart& p = GetParam();
        sim::reset();
        while (flash_info_in_use() > 0) free_flash_info(nullptr);
        std::vector<uint8_t> contents = random_bytes(p.size, 1);
        FILE* f = std::fopen("chip.bin", "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(contents.data(), 1, contents.size(), f);
        std::fclose(f);
        std::string part = std::string(R"({"jedec": ")") + p.jedec + R"(", "contents": "chip.bin")" +
                           (p.early ? R"(, "revision": "early")" : "") + "}";
        load(std::string(R"({"chip_timing": ")") + timing + R"(", "timer_mode": )" + std::to_string(timer_mode) +
             R"(, "adapters": [{"device_id": "5D07", "flash": )" + part + "}]}");
        ASSERT_NE(flash(), nullptr);
        ASSERT_EQ(flash()->size, p.size);
    }
    std::vector<uint8_t> bytes() { return {chip().begin(), chip().end()}; }
    // The first address outside [first, end) where the chip changed, or -1.
    int64_t changed_outside(const std::vector<uint8_t>& before, uint32_t first, uint32_t end) {
        // memcmp tells whether a side changed; only then is the byte looked for.
        const uint8_t* now = chip().data();
        for (const auto& [from, to] : {std::pair<size_t, size_t>{0, first}, {end, before.size()}}) {
            if (std::memcmp(before.data() + from, now + from, to - from) == 0) continue;
            for (size_t at = from;; ++at)
                if (before[at] != now[at]) return int64_t(at);
        }
        return -1;
    }
};

TEST_P(RealChipOperations, EachOperationChangesExactlyItsRange) {
    const RealPart& p = GetParam();
    if (!real_part_in_this_build(p)) GTEST_SKIP() << "a large part: the optimised build runs it";
    for (const char* timing : real_part_timings()) {
        SCOPED_TRACE(std::string(timing) + " timing");
        power_on(timing);
        AdapterInfo* a = adapter();
        FlashInfo* f = flash();
        EXPECT_EQ(f->sector_size, p.unit);
        EXPECT_EQ(block_size(f), p.block);
        start_capture();

        // Read-modify-write keeps what lies outside the range in every unit
        // it erases: one that starts and ends inside units, one that ends at
        // the chip's last byte.
        const struct {
            uint32_t offset, length;
        } writes[] = {{2 * p.unit + 0x1A3, p.unit + p.unit / 2 + 37}, {p.size - 41, 41}};
        for (const auto& w : writes) {
            SCOPED_TRACE("update at " + std::to_string(w.offset));
            const std::vector<uint8_t> before = bytes();
            const std::vector<uint8_t> data = random_bytes(w.length, w.offset);
            ASSERT_EQ(a->ops.op_update(a, f, w.offset, data.data(), w.length, nullptr), 0);
            EXPECT_TRUE(std::equal(data.begin(), data.end(), chip().begin() + w.offset));
            EXPECT_EQ(changed_outside(before, w.offset, w.offset + w.length), -1);
        }

        // The sector and the block erase take an address inside their unit.
        const struct {
            bool block;
            uint32_t start, unit;
        } erases[] = {{false, 3 * p.unit, p.unit}, {true, p.size - 2 * p.block, p.block}};
        for (const auto& e : erases) {
            SCOPED_TRACE(e.block ? "block erase" : "sector erase");
            const std::vector<uint8_t> before = bytes();
            const uint32_t inside = e.start + e.unit / 2 + 0x123;
            ASSERT_EQ(a->ops.op_erase(a, f, erase_of(f, e.unit), inside), 0);
            EXPECT_TRUE(std::all_of(chip().begin() + e.start, chip().begin() + e.start + e.unit,
                                    [](uint8_t b) { return b == 0xFF; }));
            EXPECT_EQ(changed_outside(before, e.start, e.start + e.unit), -1);
        }
        EXPECT_EQ(captured(), "");  // no time-out, not even at the maximum times
        EXPECT_EQ(stats().protocol_errors, 0u);
    }
}

// A four-byte program waits on the timer before its first status read,
// never past the part's typical time: that read still finds the chip
// busy, with the timer in mode 3 and in mode 2, where every wait lasts
// twice as long.
TEST_P(RealChipOperations, FourByteProgramIsFirstPolledWhileTheChipIsBusy) {
    const RealPart& p = GetParam();
    if (p.byte_program) GTEST_SKIP() << "one byte per program command";
    if (!real_part_in_this_build(p)) GTEST_SKIP() << "a large part: the optimised build runs it";
    for (int mode : {3, 2}) {
        SCOPED_TRACE("timer mode " + std::to_string(mode));
        power_on("typical", mode);
        const uint32_t at = 3 * p.unit + 0x40;
        uint8_t data[4];
        for (int i = 0; i < 4; ++i) data[i] = chip()[at + i] & 0x5A;  // bits the chip can clear
        sim::clear_logs();
        ASSERT_EQ(adapter()->ops.op_write(adapter(), flash(), at, data, 4), 0);
        const std::vector<sim::SpiCommand>& log = spi_log();
        const auto program = std::find_if(log.begin(), log.end(), [](const sim::SpiCommand& c) { return c.opcode == 0x02; });
        ASSERT_NE(program, log.end());
        EXPECT_EQ(program->count, 4);
        ASSERT_NE(program + 1, log.end());
        EXPECT_EQ(program[1].opcode, 0x05);
        EXPECT_EQ(program[1].data & 0x01, 1u) << "the first status read came after the chip was done";
        EXPECT_TRUE(std::equal(data, data + 4, chip().begin() + at));
        EXPECT_EQ(stats().protocol_errors, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Catalog, RealChipOperations, ::testing::ValuesIn(kRealParts),
                         [](const ::testing::TestParamInfo<RealPart>& info) { return real_part_name(info.param); });

}  // namespace
