// Read, program, erase and protection on emulated chips.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "machine_fixture.h"
#include "spi/spi.h"

namespace {

std::string machine_with(const std::string& jedec, bool is_protected = false) {
    return R"({"adapters": [{"device_id": "5D07", "flash": {"jedec": ")" + jedec +
           R"(", "contents": "chip.bin")" + (is_protected ? R"(, "protected": true)" : "") + "}}]}";
}

class SpiOperationsTest : public MachineFixture {
protected:
    void load_chip(const std::string& jedec, bool is_protected = false) {
        load(machine_with(jedec, is_protected));
        ASSERT_NE(flash(), nullptr);
        sim::clear_logs();
    }
    uint32_t erase_address(uint8_t opcode) {
        for (const sim::SpiCommand& c : spi_log()) {
            if (c.opcode == opcode) return c.address;
        }
        return 0xFFFFFFFF;
    }
};

TEST_F(SpiOperationsTest, WrittenBytesReadBack) {
    load_chip("C22014");
    const uint8_t data[8] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
    ASSERT_EQ(adapter()->ops.op_write(adapter(), flash(), 0x1000, data, 8), 0);
    uint8_t back[8] = {};
    ASSERT_EQ(adapter()->ops.op_read(adapter(), flash(), 0x1000, back, 8), 0);
    EXPECT_TRUE(std::equal(data, data + 8, back));
    EXPECT_TRUE(std::equal(data, data + 8, chip().begin() + 0x1000));
    EXPECT_EQ(stats().bytes_programmed, 8u);
    EXPECT_EQ(stats().protocol_errors, 0u);
}

TEST_F(SpiOperationsTest, EraseRoundsDownToTheUnit) {
    struct Case {
        const char* jedec;
        bool block;
        uint32_t address;
        uint32_t start;
        uint32_t unit;
        uint8_t opcode;
    } cases[] = {
        {"C22014", false, 0x12345, 0x12000, 0x1000, 0x20},
        {"C22014", false, 0x13000, 0x13000, 0x1000, 0x20},
        {"1F63", false, 0x12345, 0x10000, 0x10000, 0x52},
        {"C22014", true, 0x2FFFF, 0x20000, 0x10000, 0x52},
        {"EF4014", true, 0x30001, 0x30000, 0x10000, 0xD8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.jedec) + (c.block ? " block " : " sector ") + std::to_string(c.address));
        sim::reset();
        std::filesystem::remove("chip.bin");
        while (flash_info_in_use() > 0) free_flash_info(nullptr);
        load_chip(c.jedec);
        std::fill(chip().begin(), chip().end(), 0x00);
        AdapterInfo* a = adapter();
        int result = c.block ? a->ops.op_erase_block(a, flash(), c.address) : a->ops.op_erase_sector(a, flash(), c.address);
        ASSERT_EQ(result, 0);
        EXPECT_EQ(erase_address(c.opcode), c.start);
        auto bytes = chip();
        EXPECT_EQ(bytes[c.start - 1], 0x00);
        EXPECT_EQ(bytes[c.start], 0xFF);
        EXPECT_EQ(bytes[c.start + c.unit - 1], 0xFF);
        EXPECT_EQ(bytes[c.start + c.unit], 0x00);
        EXPECT_EQ(stats().protocol_errors, 0u);
    }
}

TEST_F(SpiOperationsTest, ProtectionSectorBoundaries) {
    struct Case {
        uint32_t address;
        uint32_t sector;
    } cases[] = {
        {0x00000, 0x00000}, {0x30004, 0x30000}, {0x6FFFF, 0x60000}, {0x70000, 0x70000}, {0x77FFF, 0x70000},
        {0x78000, 0x78000}, {0x79FFF, 0x78000}, {0x7A000, 0x7A000}, {0x7BFFF, 0x7A000}, {0x7C000, 0x7C000},
        {0x7FFFF, 0x7C000}, {0x100000, 0x7C000}, {0xFFFFFFFF, 0x7C000},
    };
    for (const Case& c : cases) EXPECT_EQ(protection_sector_address(c.address), c.sector) << std::hex << c.address;
}

TEST_F(SpiOperationsTest, UnprotectSkipsAnUnprotectedSector) {
    load_chip("1F44");  // not protected at power-on
    ASSERT_EQ(spi_unprotect_sector(adapter(), 0x79000), 0);
    ASSERT_EQ(spi_log().size(), 1u);
    EXPECT_EQ(spi_log()[0].opcode, 0x3C);
    EXPECT_EQ(spi_log()[0].address, 0x78000u);
}

TEST_F(SpiOperationsTest, ChipEraseUnprotectsSectorsOnlyForMaker1F) {
    struct Case {
        const char* jedec;
        size_t protection_reads;
    } cases[] = {{"1F44", 11}, {"BF258D", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.jedec);
        sim::reset();
        std::filesystem::remove("chip.bin");
        while (flash_info_in_use() > 0) free_flash_info(nullptr);
        load_chip(c.jedec);
        std::fill(chip().begin(), chip().end(), 0x00);
        ASSERT_EQ(adapter()->ops.op_erase_chip(adapter(), flash()), 0);
        std::vector<uint8_t> ops = opcodes();
        EXPECT_EQ(size_t(std::count(ops.begin(), ops.end(), 0x3C)), c.protection_reads);
        EXPECT_TRUE(std::all_of(chip().begin(), chip().end(), [](uint8_t b) { return b == 0xFF; }));
        EXPECT_EQ(stats().chip_erases, 1u);
        EXPECT_EQ(stats().protocol_errors, 0u);
    }
}

TEST_F(SpiOperationsTest, HungControllerStopsAnEraseWithItsLines) {
    load(R"({"adapters": [{"device_id": "5D07", "flash": {"jedec": "C22014", "contents": "chip.bin"},
             "faults": {"controller_hang": true}}]})");
    // Identification timed out on every opcode: the adapter has no flash.
    ASSERT_NE(adapter(), nullptr);
    EXPECT_EQ(adapter()->flash_count, 0);
    FlashInfo f{};
    f.sector_size = 4096;
    start_capture();
    EXPECT_EQ(spi_erase_sector(adapter(), &f, 0x1000), -1);
    std::string text = captured();
    EXPECT_EQ(text.substr(0, 12), "664 timeout\n");
    EXPECT_NE(text.find("write enable failed,flash status"), std::string::npos) << text;
}

}  // namespace
