// Identification of the chip behind an adapter against the chip table, and
// the protection lifted right after it, on the emulated PC.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine_fixture.h"
#include "spi/spi.h"

namespace {

std::string one_adapter(const std::string& device_id, const std::string& flash, const std::string& extra = "") {
    return R"({"adapters": [{"device_id": ")" + device_id + "\", \"flash\": " + flash + extra + "}]}";
}

std::string chip_json(const std::string& jedec, bool is_protected = false) {
    return R"({"jedec": ")" + jedec + "\", \"contents\": \"" + jedec + ".bin\"" +
           (is_protected ? R"(, "protected": true})" : "}");
}

class SpiIdentifyTest : public MachineFixture {};

TEST_F(SpiIdentifyTest, ChipsMatchTheirTableEntry) {
    struct Case {
        const char* jedec;
        uint32_t flash_id;
        uint32_t id_length;
        uint32_t size;
        uint32_t sector_size;
        std::vector<uint8_t> id_opcodes;  // identification commands sent, in order
    } cases[] = {
        {"C22014", 0x001420C2, 3, 1048576, 4096, {0x15, 0x90, 0x9F}},
        {"1F63", 0x0000631F, 2, 262144, 65536, {0x15}},
        {"EF12", 0x000012EF, 2, 524288, 4096, {0x15, 0x90}},
        {"BF258D", 0x008D25BF, 3, 524288, 4096, {0x15, 0x90, 0x9F}},
        {"1220", 0x00002012, 2, 262144, 65536, {0x15, 0x90, 0x9F}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.jedec);
        sim::reset();
        while (flash_info_in_use() > 0) free_flash_info(nullptr);
        load(one_adapter("5D07", chip_json(c.jedec)));
        ASSERT_NE(flash(), nullptr);
        EXPECT_EQ(flash()->flash_id, c.flash_id);
        EXPECT_EQ(flash()->id_length, c.id_length);
        EXPECT_EQ(flash()->size, c.size);
        EXPECT_EQ(flash()->sector_size, c.sector_size);
        EXPECT_EQ(flash()->decode_addr, 0u);
        EXPECT_EQ(flash()->io_unit, 4);
        std::vector<uint8_t> sent;
        for (uint8_t op : opcodes()) {
            if (op == 0x15 || op == 0x90 || op == 0x9F) sent.push_back(op);
        }
        EXPECT_EQ(sent, c.id_opcodes);
        EXPECT_EQ(stats().protocol_errors, 0u);
    }
}

TEST_F(SpiIdentifyTest, NoChipFailsAfterThreeOpcodes) {
    load(R"({"adapters": [{"device_id": "5D07"}]})");
    ASSERT_NE(adapter(), nullptr);
    EXPECT_EQ(adapter()->flash_count, 0);
    EXPECT_EQ(flash_info_in_use(), 0);
    EXPECT_EQ(opcodes(), (std::vector<uint8_t>{0x15, 0x90, 0x9F}));
}

TEST_F(SpiIdentifyTest, StatusProtectedChipGetsItsStatusCleared) {
    load(one_adapter("5D07", chip_json("BF8D", true)));
    ASSERT_NE(flash(), nullptr);
    EXPECT_EQ(flash()->flash_id, 0x8DBFu);
    bool status_written = false;
    for (const sim::SpiCommand& c : spi_log()) {
        if (c.opcode == 0x01) {
            EXPECT_EQ(c.data & 0xFF, 0u);
            status_written = true;
        }
    }
    EXPECT_TRUE(status_written);
    EXPECT_FALSE(sim::protection_bits_set(0, 0));
    EXPECT_EQ(g_SpiOpcodes[OP_RDID], 0x90);  // the chip's own set is in use now
}

TEST_F(SpiIdentifyTest, SectorProtectedChipGetsElevenUnprotectsInOrder) {
    load(one_adapter("5D07", chip_json("1F44", true)));
    ASSERT_NE(flash(), nullptr);
    std::vector<uint8_t> ops;
    std::vector<uint32_t> unprotected;
    for (const sim::SpiCommand& c : spi_log()) {
        if (c.opcode == 0x01 || c.opcode == 0x39) ops.push_back(c.opcode);
        if (c.opcode == 0x39) unprotected.push_back(c.address);
    }
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops[0], 0x01) << "status write comes first";
    std::vector<uint32_t> expected(std::begin(kProtectionSectors), std::end(kProtectionSectors));
    EXPECT_EQ(unprotected, expected);
    for (uint32_t sector : kProtectionSectors) EXPECT_FALSE(sim::protection_bits_set(0, sector)) << sector;
    EXPECT_EQ(stats().protocol_errors, 0u);
}

TEST_F(SpiIdentifyTest, CpuAccessIsTurnedOffOutsideThePlainIndexSet) {
    start_capture();
    load(one_adapter("5D07", chip_json("C22014")));
    EXPECT_EQ(captured(), "Turn off CPU access\n");
    ASSERT_NE(flash(), nullptr);

    sim::reset();
    while (flash_info_in_use() > 0) free_flash_info(nullptr);
    start_capture();
    load(one_adapter("5D10", chip_json("C22014"), R"(, "index_mode": "plain")"));
    EXPECT_EQ(captured(), "");
    ASSERT_NE(flash(), nullptr);
    EXPECT_EQ(flash()->flash_id, 0x001420C2u);
}

TEST_F(SpiIdentifyTest, EntriesMatchOnTheirOwnBytesOnly) {
    // The fourth byte of an answer is not part of a three-byte identifier.
    EXPECT_TRUE(chip_entry_matches(&g_SpiChipTable[9], 0x771420C2));
    EXPECT_FALSE(chip_entry_matches(&g_SpiChipTable[9], 0x001520C2));
    EXPECT_TRUE(chip_entry_matches(&g_SpiChipTable[0], 0xFFFF631F));
    EXPECT_FALSE(chip_entry_matches(&g_SpiChipTable[0], 0xFFFFFFFF));
    EXPECT_EQ(g_SpiChipTable[SPI_CHIP_TABLE_LENGTH].chip_size, 0u);
}

}  // namespace
