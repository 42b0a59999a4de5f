// Read, program, erase and protection on emulated chips.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "families/adapter_table.h"
#include "flash/engine.h"
#include "machine_fixture.h"
#include "drivers/spi.h"

namespace {

// Describes a machine with one 5D07 adapter whose chip answers with the given identifier. The
// contents file is chip.bin for every identifier, so a test that builds several machines in a row
// has to remove it between them.
std::string machine_with(const std::string& jedec, bool is_protected = false) {
    return R"({"adapters": [{"device_id": "5D07", "flash": {"jedec": ")" + jedec +
           R"(", "contents": "chip.bin")" + (is_protected ? R"(, "protected": true)" : "") + "}}]}";
}

class SpiOperationsTest : public MachineFixture {
protected:
    // Loading runs identification, which sends commands of its own and may lift protection.
    // Clearing the logs last means a test sees only the commands it causes, so exact counts and
    // "first match" lookups hold.
    void load_chip(const std::string& jedec, bool is_protected = false) {
        load(machine_with(jedec, is_protected));
        ASSERT_NE(flash(), nullptr);
        sim::clear_logs();
    }
    // Gives the address of the first logged command with this opcode. The fallback 0xFFFFFFFF
    // equals no expected start address, so a missing opcode fails the comparison.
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
    // Comparing with the chip image as well catches an address error that write and read share,
    // which the round trip alone would hide.
    EXPECT_TRUE(std::equal(data, data + 8, chip().begin() + 0x1000));
    EXPECT_EQ(stats().bytes_programmed, 8u);
    EXPECT_EQ(stats().protocol_errors, 0u);
}

TEST_F(SpiOperationsTest, EraseRoundsDownToTheUnitTheOpcodeReallyErases) {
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
        // the rows whose table opcode erased less than its block, or another
        // unit on some revisions
        {"C22012", true, 0x1FFFF, 0x10000, 0x10000, 0xD8},
        {"BF43", true, 0x1FFFF, 0x18000, 0x8000, 0x52},
        {"C22016", false, 0x12345, 0x10000, 0x10000, 0xD8},
        {"C22016", true, 0x12345, 0x10000, 0x10000, 0xD8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.jedec) + (c.block ? " block " : " sector ") + std::to_string(c.address));
        sim::reset();
        std::filesystem::remove("chip.bin");
        while (flash_info_in_use() > 0) free_flash_info(nullptr);
        load_chip(c.jedec);
        std::fill(chip().begin(), chip().end(), 0x00);
        AdapterInfo* a = adapter();
        const uint32_t unit = c.block ? block_size(flash()) : flash()->sector_size;
        EXPECT_EQ(unit, c.unit);
        ASSERT_EQ(a->ops.op_erase(a, flash(), erase_of(flash(), unit), c.address), 0);
        EXPECT_EQ(erase_address(c.opcode), c.start);
        auto bytes = chip();
        EXPECT_EQ(bytes[c.start - 1], 0x00);
        EXPECT_EQ(bytes[c.start], 0xFF);
        EXPECT_EQ(bytes[c.start + c.unit - 1], 0xFF);
        EXPECT_EQ(bytes[c.start + c.unit], 0x00);
        EXPECT_EQ(stats().protocol_errors, 0u);
    }
}

// The sectors are uneven: 64 KB ones up to 0x70000, then 32, 8, 8 and 16 KB. So 0x79FFF still
// belongs to 0x78000 while 0x7A000 opens the next. Addresses past 512 KB fall into the last
// sector.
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

// 0x79000 is rounded down to its sector, 0x78000, and the single 0x3C read finds it unprotected. A
// log of exactly one command proves that neither a write enable nor an unprotect followed.
TEST_F(SpiOperationsTest, UnprotectSkipsAnUnprotectedSector) {
    load_chip("1F4401");  // unprotected at identification
    ASSERT_EQ(spi_unprotect_sector(adapter(), flash(), 0x79000), 0);
    ASSERT_EQ(spi_log().size(), 1u);
    EXPECT_EQ(spi_log()[0].opcode, 0x3C);
    EXPECT_EQ(spi_log()[0].address, 0x78000u);
}

TEST_F(SpiOperationsTest, ChipEraseLiftsProtectionByTheChipsKind) {
    // A chip refuses a chip erase while any part is protected. 1F 63 guards
    // itself with status bits, whatever its maker byte says.
    struct Case {
        const char* jedec;
        size_t protection_reads;
        size_t status_writes;
    } cases[] = {{"1F4401", 11, 1}, {"1F63", 0, 1}, {"BF258D", 0, 1}, {"C22014", 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.jedec);
        sim::reset();
        std::filesystem::remove("chip.bin");
        while (flash_info_in_use() > 0) free_flash_info(nullptr);
        load_chip(c.jedec, c.status_writes != 0);
        // protected again after identification, as a write protect step leaves it
        if (std::string(c.jedec) == "BF258D") {
            spi_write_status(adapter(), flash(), 0x1C);
            sim::clear_logs();
        }
        std::fill(chip().begin(), chip().end(), 0x00);
        ASSERT_EQ(adapter()->ops.op_erase(adapter(), flash(), erase_of(flash(), flash()->size), 0), 0);
        std::vector<uint8_t> ops = opcodes();
        EXPECT_EQ(size_t(std::count(ops.begin(), ops.end(), 0x3C)), c.protection_reads);
        EXPECT_EQ(size_t(std::count(ops.begin(), ops.end(), 0x01)), c.status_writes);
        EXPECT_TRUE(std::all_of(chip().begin(), chip().end(), [](uint8_t b) { return b == 0xFF; }));
        EXPECT_EQ(stats().chip_erases, 1u);
        EXPECT_EQ(stats().protocol_errors, 0u);
    }
}

// The block-protect bits a user set on a part that powers up unprotected
// are lifted for a write and put back when the flash is closed; a part that
// powers up protected protects itself again at the next power-up, and keeps
// what identification and the write lifted.
TEST_F(SpiOperationsTest, UserProtectBitsGoBackAtTheClose) {
    struct Case {
        const char* jedec;
        uint8_t bits_at_close;
    } cases[] = {{"C22014", 0x1C}, {"1F63", 0x0C}, {"BF258D", 0x00}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.jedec);
        sim::reset();
        std::filesystem::remove("chip.bin");
        while (flash_info_in_use() > 0) free_flash_info(nullptr);
        load_chip(c.jedec, true);
        if (std::string(c.jedec) == "BF258D") spi_write_status(adapter(), flash(), 0x1C);  // set again by hand
        EXPECT_TRUE(spi_protected_at(adapter(), flash(), 0x30000));
        ASSERT_EQ(spi_unprotect_range(adapter(), flash(), 0x30000, 0x1000), SPI_WRITABLE);
        EXPECT_FALSE(sim::protection_bits_set(0, 0x30000));
        const uint8_t data[4] = {1, 2, 3, 4};
        ASSERT_EQ(adapter()->ops.op_erase(adapter(), flash(), flash()->erases, 0x30000), 0);
        ASSERT_EQ(adapter()->ops.op_write(adapter(), flash(), 0x30000, data, 4), 0);
        EXPECT_TRUE(std::equal(data, data + 4, chip().begin() + 0x30000));
        ASSERT_EQ(spi_close(adapter(), flash()), 0);
        EXPECT_EQ(sim::flash_status(0) & 0x3C, c.bits_at_close);
        EXPECT_EQ(stats().protocol_errors, 0u);
    }
}

TEST_F(SpiOperationsTest, ControllerThatHangsMidRunEndsEachOperationWithinOneLimit) {
    // The chip is identified with three commands; the controller hangs at
    // the fourth.
    load(R"({"adapters": [{"device_id": "5D10", "index_mode": "plain",
             "flash": {"jedec": "C22014", "contents": "chip.bin"},
             "faults": {"controller_hang_after": 4}}]})");
    ASSERT_NE(flash(), nullptr);
    const uint8_t data[64] = {};
    struct Case {
        const char* what;
        std::function<int()> run;
        const char* text;
    } cases[] = {
        {"write", [&] { return adapter()->ops.op_write(adapter(), flash(), 0x1000, data, sizeof data); },
         "664 timeout\n664 timeout\n1128 timeout\nwrite enable failed,flash status FF.\n"},
        {"sector erase", [&] { return adapter()->ops.op_erase(adapter(), flash(), flash()->erases, 0x1000); },
         "664 timeout\n664 timeout\n1128 timeout\nwrite enable failed,flash status FF.\n"},
        {"chip erase", [&] { return adapter()->ops.op_erase(adapter(), flash(), &flash()->erases[2], 0); },
         "664 timeout\n1128 timeout\n"},
        {"read", [&] {
             uint8_t back[16];
             return adapter()->ops.op_read(adapter(), flash(), 0, back, sizeof back);
         },
         "664 timeout\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t t0 = sim::virtual_us();
        start_capture();
        EXPECT_EQ(c.run(), -1);
        EXPECT_EQ(captured(), c.text);
        EXPECT_LT(sim::virtual_us() - t0, 250000u);
    }
    // A controller that stopped answering may come back reset: the next
    // access selects its register again, though the polls had selected it.
    std::vector<sim::RegAccess> cycles;
    sim::set_access_log(&cycles);
    adapter()->reg_read(adapter(), SPI_CTRL);
    sim::set_access_log(nullptr);
    ASSERT_EQ(cycles.size(), 2u);
    EXPECT_TRUE(cycles[0].write && cycles[0].address == adapter()->reg_base + 0xA8 && cycles[0].value == SPI_CTRL);
}

}  // namespace
