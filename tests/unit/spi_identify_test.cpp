// Identification of the chip behind an adapter against the chip table, and
// the protection lifted right after it, on the emulated PC.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "families/adapter_table.h"
#include "flash/engine.h"
#include "machine_fixture.h"
#include "drivers/spi.h"

namespace {

std::string one_adapter(const std::string& device_id, const std::string& flash, const std::string& extra = "") {
    return R"({"adapters": [{"device_id": ")" + device_id + "\", \"flash\": " + flash + extra + "}]}";
}

std::string chip_json(const std::string& jedec, const std::string& more = "") {
    return R"({"jedec": ")" + jedec + "\", \"contents\": \"" + jedec + ".bin\"" + more + "}";
}

const SpiChipEntry* table_row(std::vector<uint8_t> id) {
    for (const SpiChipEntry* e = g_SpiChipTable; e->chip_size != 0; ++e)
        if (e->id_count == id.size() && std::equal(id.begin(), id.end(), e->id_bytes)) return e;
    return nullptr;
}

class SpiIdentifyTest : public MachineFixture {
protected:
    void fresh() {
        sim::reset();
        while (flash_info_in_use() > 0) free_flash_info(nullptr);
    }
    std::vector<uint8_t> commands_of(std::initializer_list<uint8_t> wanted) {
        std::vector<uint8_t> out;
        for (uint8_t op : opcodes())
            if (std::find(wanted.begin(), wanted.end(), op) != wanted.end()) out.push_back(op);
        return out;
    }
};

TEST_F(SpiIdentifyTest, EveryCatalogPartFindsARowOfItsRealSize) {
    // Parts answering several identifier commands are found by the first
    // that one of their rows is read with: 0x90 comes before 0x9F.
    struct Case {
        const char* jedec;
        const char* more;
        uint32_t flash_id;
        uint32_t id_length;
        uint32_t size;
        uint32_t sector_size;
        uint32_t block_size;
        std::vector<uint8_t> id_opcodes;  // identification commands sent, in order
    } cases[] = {
        {"C22014", "", 0x001420C2, 3, 1048576, 4096, 65536, {0x15, 0x90, 0x9F}},
        {"C22012", "", 0x001220C2, 3, 262144, 4096, 65536, {0x15, 0x90, 0x9F}},
        {"C22015", "", 0x001520C2, 3, 2097152, 65536, 65536, {0x15, 0x90, 0x9F}},
        {"C22017", R"(, "revision": "early")", 0x001720C2, 3, 8388608, 65536, 65536, {0x15, 0x90, 0x9F}},
        {"1F63", "", 0x0000631F, 2, 262144, 65536, 65536, {0x15}},
        {"1F0400", "", 0x0000041F, 2, 524288, 4096, 65536, {0x15, 0x90, 0x9F}},
        {"1F4401", "", 0x0001441F, 3, 524288, 4096, 65536, {0x15, 0x90, 0x9F}},
        {"EF12", "", 0x000012EF, 2, 524288, 4096, 65536, {0x15, 0x90}},
        {"EF3013", "", 0x000012EF, 2, 524288, 4096, 65536, {0x15, 0x90}},
        {"EF4014", "", 0x001440EF, 3, 1048576, 4096, 65536, {0x15, 0x90, 0x9F}},
        {"BF258D", "", 0x00008DBF, 2, 524288, 4096, 65536, {0x15, 0x90}},
        {"BF258C", "", 0x008C25BF, 3, 262144, 4096, 65536, {0x15, 0x90, 0x9F}},
        {"BF254B", "", 0x004B25BF, 3, 8388608, 4096, 65536, {0x15, 0x90, 0x9F}},
        {"BF43", "", 0x000043BF, 2, 262144, 4096, 32768, {0x15, 0x90}},
        {"1220", "", 0x00002012, 2, 262144, 65536, 65536, {0x15, 0x90, 0x9F}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.jedec);
        fresh();
        load(one_adapter("5D07", chip_json(c.jedec, c.more)));
        ASSERT_NE(flash(), nullptr);
        EXPECT_EQ(flash()->flash_id, c.flash_id);
        EXPECT_EQ(flash()->id_length, c.id_length);
        EXPECT_EQ(flash()->size, c.size);
        EXPECT_EQ(flash()->sector_size, c.sector_size);
        EXPECT_EQ(block_size(flash()), c.block_size);
        EXPECT_EQ(flash()->decode_addr, 0u);
        EXPECT_EQ(flash()->io_unit, 4);
        ASSERT_NE(flash()->chip, nullptr);
        EXPECT_TRUE(chip_entry_matches(flash()->chip, c.flash_id));
        EXPECT_EQ(commands_of({0x15, 0x90, 0x9F}), c.id_opcodes);
        // 0x90 carries its three address bytes, 0 for the manufacturer first
        for (const sim::SpiCommand& cmd : spi_log()) {
            if (cmd.opcode == 0x90) {
                EXPECT_TRUE(cmd.has_address);
                EXPECT_EQ(cmd.address, 0u);
            }
        }
        EXPECT_EQ(stats().protocol_errors, 0u);
    }
}

TEST_F(SpiIdentifyTest, APartWhoseSizeTheTableCannotKnowIsRefused) {
    struct Case {
        const char* jedec;
        const char* text;
    } cases[] = {
        // the older sibling of 1F 44 01, without the table's erase commands
        {"1F4400", "Turn off CPU access\nFlash ID 0000441F is not supported\n"},
        // a series part with a third byte the table does not have
        {"BF2599", "Turn off CPU access\nFlash ID 009925BF is not supported\n"},
        {"C22018", "Turn off CPU access\nFlash ID 001820C2 is not supported\n"},
        // nothing like a known chip: no message
        {"AB1234", "Turn off CPU access\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.jedec);
        fresh();
        std::string more = std::string(c.jedec) == "1F4400" ? "" : R"(, "size": 524288)";
        start_capture();
        load(one_adapter("5D07", chip_json(c.jedec, more)));
        EXPECT_EQ(captured(), c.text);
        ASSERT_NE(adapter(), nullptr);
        EXPECT_EQ(adapter()->flash_count, 0);
        EXPECT_EQ(flash_info_in_use(), 0);
    }
}

TEST_F(SpiIdentifyTest, NoChipFailsAfterThreeOpcodes) {
    load(R"({"adapters": [{"device_id": "5D07"}]})");
    ASSERT_NE(adapter(), nullptr);
    EXPECT_EQ(adapter()->flash_count, 0);
    EXPECT_EQ(flash_info_in_use(), 0);
    EXPECT_EQ(opcodes(), (std::vector<uint8_t>{0x15, 0x90, 0x9F}));
}

TEST_F(SpiIdentifyTest, PowerUpProtectionIsLiftedByThePartsOwnMeans) {
    // The byte-program parts clear their block-protect bits with a status
    // write enabled by 0x50; one of them takes nothing else.
    for (const char* jedec : {"BF258D", "BF43", "BF2541"}) {
        SCOPED_TRACE(jedec);
        fresh();
        load(one_adapter("5D07", chip_json(jedec)));
        ASSERT_NE(flash(), nullptr);
        std::vector<uint8_t> ops = commands_of({0x06, 0x50, 0x01});
        EXPECT_EQ(ops, (std::vector<uint8_t>{0x50, 0x01}));
        for (const sim::SpiCommand& c : spi_log()) {
            if (c.opcode == 0x01) {
                EXPECT_EQ(c.data & 0xFF, 0u);
            }
        }
        EXPECT_FALSE(sim::protection_bits_set(0, 0));
        EXPECT_FALSE(sim::protection_bits_set(0, (uint32_t)chip().size() - 1));
        EXPECT_EQ(stats().protocol_errors, 0u);
    }
    // A part that powers up unprotected is left alone.
    fresh();
    load(one_adapter("5D07", chip_json("C22014")));
    EXPECT_TRUE(commands_of({0x06, 0x50, 0x01, 0x3C, 0x39}).empty());
}

TEST_F(SpiIdentifyTest, SectorProtectedPartsAreUnprotectedSectorBySector) {
    // 1F 04 has only the per-sector command: eleven of them in order. On
    // 1F 44 01 the status write of 0 lifts them all, and the sector reads
    // that follow find nothing left to do.
    struct Case {
        const char* jedec;
        size_t unprotects;
    } cases[] = {{"1F0400", 11}, {"1F4401", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.jedec);
        fresh();
        load(one_adapter("5D07", chip_json(c.jedec)));
        ASSERT_NE(flash(), nullptr);
        std::vector<uint32_t> reads, unprotected;
        for (const sim::SpiCommand& cmd : spi_log()) {
            if (cmd.opcode == 0x3C && (reads.empty() || reads.back() != cmd.address)) reads.push_back(cmd.address);
            if (cmd.opcode == 0x39) unprotected.push_back(cmd.address);
        }
        std::vector<uint32_t> sectors(std::begin(kProtectionSectors), std::end(kProtectionSectors));
        EXPECT_EQ(reads, sectors);
        EXPECT_EQ(unprotected.size(), c.unprotects);
        if (c.unprotects) {
            EXPECT_EQ(unprotected, sectors);
        }
        for (uint32_t sector : kProtectionSectors) EXPECT_FALSE(sim::protection_bits_set(0, sector)) << sector;
        EXPECT_EQ(stats().protocol_errors, 0u);
    }
}

TEST_F(SpiIdentifyTest, CpuAccessIsTurnedOffOutsideThePlainIndexSet) {
    start_capture();
    load(one_adapter("5D07", chip_json("C22014")));
    EXPECT_EQ(captured(), "Turn off CPU access\n");
    ASSERT_NE(flash(), nullptr);

    fresh();
    start_capture();
    load(one_adapter("5D10", chip_json("C22014"), R"(, "index_mode": "plain")"));
    EXPECT_EQ(captured(), "");
    ASSERT_NE(flash(), nullptr);
    EXPECT_EQ(flash()->flash_id, 0x001420C2u);
}

TEST_F(SpiIdentifyTest, EntriesMatchOnTheirOwnBytesOnly) {
    // The fourth byte of an answer is not part of a three-byte identifier.
    const SpiChipEntry* c2 = table_row({0xC2, 0x20, 0x14});
    const SpiChipEntry* old = table_row({0x1F, 0x63});
    ASSERT_NE(c2, nullptr);
    ASSERT_NE(old, nullptr);
    EXPECT_TRUE(chip_entry_matches(c2, 0x771420C2));
    EXPECT_FALSE(chip_entry_matches(c2, 0x001520C2));
    EXPECT_TRUE(chip_entry_matches(old, 0xFFFF631F));
    EXPECT_FALSE(chip_entry_matches(old, 0xFFFFFFFF));
    EXPECT_EQ(g_SpiChipTable[SPI_CHIP_TABLE_LENGTH].chip_size, 0u);
}

}  // namespace
