// Model check of op_update: random writes of random data at random places
// (starting and ending anywhere in a unit) into a chip of random contents.
// After every write the chip must hold what a plain byte array holds after
// the same write, the only units erased are the ones the write had to
// erase, each once, and the only bytes programmed are the ones whose value
// changed.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "flash/engine.h"
#include "commands/engine.h"
#include "machine_fixture.h"
#include "sim/parallel.h"

namespace {

struct ModelCase {
    const char* name;
    const char* adapter;  // the machine's adapter, its flash contents in "chip.bin"
    uint32_t sector_size;
    uint32_t max_length;  // longest write
    bool erases_every_sector;  // the family rewrites each sector it touches
    int writes;
};

// Cases print as their names in test listings.
void PrintTo(const ModelCase& c, std::ostream* out) { *out << c.name; }

class RmwModelTest : public MachineFixture, public ::testing::WithParamInterface<ModelCase> {
protected:
    // The chip's bytes: the SPI chip's, or the parallel one's at chip select 3.
    std::span<uint8_t> memory() {
        if (!chip().empty()) return chip();
        sim::ParallelChip* p = sim::parallel_bus(0)->chip(3);
        return {p->mem, p->size};
    }
};

// The data of one write, in one of the shapes that lead the update down
// its different paths.
std::vector<uint8_t> make_data(std::mt19937& rng, const std::vector<uint8_t>& model, uint32_t address,
                               uint32_t length) {
    std::vector<uint8_t> data(length);
    std::uniform_int_distribution<int> byte(0, 255);
    int shape = std::uniform_int_distribution<int>(0, 4)(rng);
    for (uint32_t i = 0; i < length; ++i) {
        uint8_t old = model[address + i];
        switch (shape) {
        case 0: data[i] = (uint8_t)byte(rng); break;                // anything
        case 1: data[i] = (uint8_t)(old & byte(rng)); break;        // only clears bits
        case 2: data[i] = old; break;                               // what is there
        case 3: data[i] = 0xFF; break;                              // erased bytes
        default: data[i] = old; break;                              // one byte below
        }
    }
    if (shape == 4) {
        uint32_t at = std::uniform_int_distribution<uint32_t>(0, length - 1)(rng);
        data[at] = (uint8_t)(model[address + at] | (1u << (at % 8)));
    }
    return data;
}

// Under the sanitizers, where the machine and these checks run many times
// slower, a quarter of the writes take the same paths; the optimised build
// makes them all.
#ifdef KSFLASH_SANITIZED
constexpr int kShareOfWrites = 4;
#else
constexpr int kShareOfWrites = 1;
#endif

TEST_P(RmwModelTest, FlashFollowsTheModelAndErasesOnlyWhatTheWriteNeeds) {
    const ModelCase& c = GetParam();
    load(std::string(R"({"adapters": [)") + c.adapter + "]}");
    ASSERT_NE(flash(), nullptr);
    ASSERT_EQ(flash()->sector_size, c.sector_size);
    const uint32_t size = flash()->size;

    std::mt19937 rng(0x5EED0000u + c.sector_size);
    std::vector<uint8_t> model(size);
    for (uint8_t& b : model) b = (uint8_t)rng();
    std::memcpy(memory().data(), model.data(), size);

    for (int n = 0; n < c.writes / kShareOfWrites; ++n) {
        uint32_t length = std::uniform_int_distribution<uint32_t>(1, c.max_length)(rng);
        uint32_t address = std::uniform_int_distribution<uint32_t>(0, size - length)(rng);
        std::vector<uint8_t> data = make_data(rng, model, address, length);
        SCOPED_TRACE(std::string(c.name) + " write " + std::to_string(n) + " at " + std::to_string(address) +
                     " length " + std::to_string(length));

        // The sectors that must be erased: those where a byte needs a 0 bit
        // turned back to 1 (or every touched one, for the rewriting family).
        std::set<uint32_t> expected;
        for (uint32_t i = 0; i < length; ++i) {
            uint32_t at = address + i;
            if (c.erases_every_sector || (model[at] & data[i]) != data[i]) expected.insert(at - at % c.sector_size);
        }
        std::map<uint32_t, uint64_t> before = stats().erase_counts;
        const uint64_t programmed_before = stats().bytes_programmed;

        ASSERT_EQ(adapter()->ops.op_update(adapter(), flash(), address, data.data(), length, nullptr), 0);
        const std::vector<uint8_t> old = model;
        std::memcpy(&model[address], data.data(), length);

        const uint8_t* first = first_difference(memory().data(), model.data(), size);
        ASSERT_EQ(first, nullptr) << "chip differs at " << (first - memory().data());
        std::set<uint32_t> erased;
        for (const auto& [unit, count] : stats().erase_counts) {
            uint64_t earlier = before.count(unit) ? before.at(unit) : 0;
            if (count == earlier) continue;
            EXPECT_EQ(count - earlier, 1u) << "sector " << unit << " erased more than once";
            erased.insert(unit);
        }
        ASSERT_EQ(erased, expected);
        ASSERT_EQ(stats().protocol_errors, 0u);

        // No program goes to a byte that already held its value: the bytes
        // programmed are exactly those that changed, the final non-0xFF bytes
        // of every sector this write erased and the changed bytes elsewhere.
        // Each is needed (the chip follows the model), so one program more
        // would show in the count.
        uint64_t needed = 0;
        for (uint32_t sector : erased)
            for (uint32_t at = sector; at < sector + c.sector_size; ++at) needed += model[at] != 0xFF;
        for (uint32_t at = address; at < address + length; ++at)
            if (!erased.count(at - at % c.sector_size)) needed += model[at] != old[at];
        ASSERT_EQ(stats().bytes_programmed - programmed_before, needed);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Chips, RmwModelTest,
    ::testing::Values(
        // 4 KiB sectors: writes of up to three sectors.
        ModelCase{"family5_4k", R"({"device_id": "5D07", "interface": "indexed",
                                   "flash": {"jedec": "C22014", "contents": "chip.bin"}})",
                  0x1000, 3 * 0x1000 + 17, false, 300},
        // 64 KiB sectors: one erase covers what 16 small ones would, and a
        // write spans pieces of the image buffer.
        ModelCase{"family5_64k", R"({"device_id": "5D07", "interface": "indexed",
                                    "flash": {"jedec": "1220", "contents": "chip.bin"}})",
                  0x10000, 0x18000, false, 60},
        ModelCase{"family5_1F63", R"({"device_id": "5D07", "flash": {"jedec": "1F63", "contents": "chip.bin"}})",
                  0x10000, 0x18000, false, 60},
        ModelCase{"family4", R"({"device_id": "4A01", "interface": "window_64k",
                                "flash": {"jedec": "EF4014", "contents": "chip.bin"}})",
                  0x1000, 2 * 0x1000 + 5, false, 150},
        // 128 KiB blocks of the parallel chip: a unit fills the work buffer.
        ModelCase{"parallel", R"({"device_id": "3C21", "interface": "parallel",
                                 "parallel": [{"cs": 3, "id": "8916", "contents": "chip.bin"}]})",
                  0x20000, 0x30000, false, 25},
        // The rewriting family: every touched sector is erased, within a block.
        ModelCase{"family6_rewrite", R"({"device_id": "6B01", "subclass": "80", "interface": "window_64k",
                                        "flash": {"jedec": "C22014", "contents": "chip.bin"}})",
                  0x1000, 0x10000, true, 60}),
    [](const ::testing::TestParamInfo<ModelCase>& info) { return std::string(info.param.name); });

}  // namespace
