// The adapters' SPI controllers in each wiring and the chips behind them:
// identification, programming, erasing, protection, busy times, strictness
// and the injected faults.
#include <algorithm>

#include "sim_test_support.h"

namespace {

using namespace simtest;
using nlohmann::json;

class Spi : public SimTest {
protected:
    void chip(const std::string& jedec, json extra = json::object(), json flash_extra = json::object()) {
        machine(one_adapter(jedec, extra, flash_extra));
        enter_flat();
    }
    std::span<uint8_t> mem() { return sim::flash_contents(0); }
    uint64_t errors() { return sim::stats(0).protocol_errors; }
    Regs r{"indexed"};
};

TEST_F(Spi, EveryWiringReachesTheController) {
    for (const char* wiring : {"indexed", "plain", "window_c0", "io", "window_64k"}) {
        sim::reset();
        machine(one_adapter("C22014", wiring_keys(wiring)));
        enter_flat();
        Regs w{wiring};
        SCOPED_TRACE(wiring);
        EXPECT_EQ(w.command(0x9F, 4, true), 0x001420C2u);
        mem()[0x104] = 0x11, mem()[0x105] = 0x22, mem()[0x106] = 0x33, mem()[0x107] = 0x44;
        EXPECT_EQ(w.read4(0x104), 0x44332211u);
        w.program(0x200, 0xA5);
        EXPECT_EQ(mem()[0x200], 0xA5);
        const auto& log = sim::spi_log(0);
        ASSERT_GE(log.size(), 3u);
        EXPECT_EQ(log[1].opcode, 0x03);
        EXPECT_TRUE(log[1].has_address);
        EXPECT_EQ(log[1].address, 0x104u);
        EXPECT_EQ(log[1].count, 4);
        EXPECT_TRUE(log[1].reading);
        EXPECT_EQ(errors(), 0u);
        EXPECT_GT(sim::stats(0).register_writes, 0u);
    }
}

TEST_F(Spi, TheOtherStyleOrIndexFormReachesNothing) {
    // A staged sequence on a direct controller and a direct word on a staged
    // one start nothing.
    for (const char* wiring : {"indexed", "window_c0"}) {
        sim::reset();
        machine(one_adapter("C22014", wiring_keys(wiring)));
        enter_flat();
        Regs w{wiring};
        if (w.staged()) {
            w.write(0x00, 0x00060030);  // opcode 0x06 leaves the start bit clear
        } else {
            w.write(0x00, 0x20000000);
            w.write(0x04, 0x9F000000 | 1u << 23 | 4u << 19);
            w.write(0x00, 0x20100000);
        }
        EXPECT_TRUE(sim::spi_log(0).empty()) << wiring;
    }
    // flagged adapters ignore plain indices and the other way round
    for (const char* mode : {"flagged", "plain"}) {
        sim::reset();
        machine(one_adapter("C22014", {{"index_mode", mode}}));
        enter_flat();
        Regs other{std::string(mode) == "flagged" ? "plain" : "indexed"};
        other.write(0x08, 0x12345678);
        EXPECT_EQ(other.read(0x08), 0xFFFFFFFFu) << mode;
        EXPECT_EQ(sim::stats(0).register_writes, 0u) << mode;
    }
    // the CPU-access register answers at its own flagged index
    sim::reset();
    chip("C22014");
    wr32(0xE09000A8, 0x02000070);
    wr32(0xE09000AC, 0);
    EXPECT_EQ(rd32(0xE09000AC), 0u);
    wr32(0xE09000A8, 0x02000014);
    EXPECT_EQ(rd32(0xE09000AC), 0xFFFFFFFFu);
}

TEST_F(Spi, StagedStyleCarriesEighteenAddressBits) {
    chip("C22014", wiring_keys("io"));
    Regs w{"io"};
    mem()[0x3FFF0] = 0x5A;
    EXPECT_EQ(w.read4(0x7FFF0) & 0xFF, 0x5Au);  // bit 18 is not carried
    EXPECT_EQ(sim::spi_log(0).back().address, 0x3FFF0u);
}

TEST_F(Spi, CatalogChipsAnswerOnlyTheirIdentificationOpcode) {
    const struct {
        const char* jedec;
        uint8_t opcode;
        uint32_t answer;
        uint32_t size;
    } chips[] = {
        {"1F63", 0x15, 0x0000631F, 262144},   {"1F04", 0x9F, 0x0000041F, 524288},   {"1F44", 0x9F, 0x0000441F, 524288},
        {"EF12", 0x90, 0x000012EF, 524288},   {"EF3013", 0x9F, 0x001330EF, 524288}, {"EF4014", 0x9F, 0x001440EF, 1048576},
        {"C22012", 0x9F, 0x001220C2, 262144}, {"C22013", 0x9F, 0x001320C2, 524288}, {"C22014", 0x9F, 0x001420C2, 1048576},
        {"C22015", 0x9F, 0x001520C2, 2097152}, {"C22016", 0x9F, 0x001620C2, 4194304}, {"C22017", 0x9F, 0x001720C2, 8388608},
        {"1220", 0x9F, 0x00002012, 262144},   {"BF258D", 0x9F, 0x008D25BF, 524288}, {"BF8D", 0x90, 0x00008DBF, 524288},
        {"BF43", 0x90, 0x000043BF, 262144},   {"BF25", 0x9F, 0x000025BF, 524288},
    };
    for (const auto& c : chips) {
        sim::reset();
        fs::remove(dir_ / "chip.bin");
        chip(c.jedec);
        SCOPED_TRACE(c.jedec);
        EXPECT_EQ(mem().size(), c.size);
        for (uint8_t op : {0x15, 0x90, 0x9F})
            EXPECT_EQ(r.command(op, 4, true), op == c.opcode ? c.answer : 0xFFFFFFFFu) << "opcode " << (int)op;
        EXPECT_EQ(errors(), 0u);
    }
    // bytes the catalog does not know: 0x9F with the given bytes
    sim::reset();
    fs::remove(dir_ / "chip.bin");
    chip("AB1234", {}, {{"size", "0x20000"}});
    EXPECT_EQ(r.command(0x9F, 4, true), 0x003412ABu);
    EXPECT_EQ(r.command(0x90, 4, true), 0xFFFFFFFFu);
    EXPECT_EQ(mem().size(), 0x20000u);
}

TEST_F(Spi, NoChipReadsAllOnes) {
    machine({{"adapters", {{{"device_id", 1}}}}});
    enter_flat();
    EXPECT_EQ(r.command(0x9F, 4, true), 0xFFFFFFFFu);
    EXPECT_EQ(r.status(), 0xFF);
    EXPECT_TRUE(sim::flash_contents(0).empty());
}

TEST_F(Spi, ProgrammingOnlyClearsBits) {
    chip("C22014");
    mem()[0x10] = 0x0F;
    r.program(0x10, 0xF5);
    EXPECT_EQ(mem()[0x10], 0x05);
    r.program(0x20, 0x44332211, 4);
    EXPECT_EQ(r.read4(0x20), 0x44332211u);
    // the page buffer wraps inside its 256-byte page
    r.program(0x1FE, 0x0D0C0B0A, 4);
    EXPECT_EQ(mem()[0x1FE], 0x0A);
    EXPECT_EQ(mem()[0x1FF], 0x0B);
    EXPECT_EQ(mem()[0x100], 0x0C);
    EXPECT_EQ(mem()[0x200], 0xFF);
    EXPECT_EQ(sim::stats(0).bytes_programmed, 9u);
    EXPECT_EQ(errors(), 0u);
}

TEST_F(Spi, AddressesWrapAtTheEndOfTheChip) {
    // A catalog chip is a power of two; a chip given by size need not be.
    struct Case {
        const char* jedec;
        json flash_extra;
        uint32_t size;
    } cases[] = {{"C22014", {{"contents", "a.bin"}}, 0x100000},
                 {"ABCDEF", {{"contents", "b.bin"}, {"size", 0x30000}}, 0x30000}};
    for (const Case& c : cases) {
        sim::reset();
        chip(c.jedec, json::object(), c.flash_extra);
        SCOPED_TRACE(c.jedec);
        ASSERT_EQ(mem().size(), c.size);
        mem()[0x10] = 0x5A;
        EXPECT_EQ(r.read4(c.size + 0x10) & 0xFF, 0x5Au);
        r.program(c.size + 0x20, 0x00);
        EXPECT_EQ(mem()[0x20], 0x00);
        EXPECT_EQ(errors(), 0u);
    }
}

TEST_F(Spi, WriteEnableLatchRules) {
    chip("C22014");
    r.command(0x02, 1, false, 0x30, 0x00);  // no write enable
    EXPECT_EQ(mem()[0x30], 0xFF);
    EXPECT_EQ(errors(), 1u);
    r.wren();
    EXPECT_EQ(r.status(), 0x02);
    r.command(0x04);
    EXPECT_EQ(r.status(), 0x00);
    // the latch stays through the operation and clears when it ends
    r.wren();
    r.command(0x02, 2, false, 0x30, 0x0000);
    EXPECT_EQ(r.status() & 0x03, 0x03);
    sim::advance_us(16);
    EXPECT_EQ(r.status(), 0x00);
    r.command(0x02, 1, false, 0x40, 0x00);
    EXPECT_EQ(mem()[0x40], 0xFF);
    r.wren();
    r.command(0x01, 1, false, -1, 0x1C);  // status write
    sim::advance_us(5000);
    EXPECT_EQ(r.status(), 0x1C);
    r.command(0x01, 1, false, -1, 0x00);  // latch gone: refused
    EXPECT_EQ(r.status(), 0x1C);
    EXPECT_EQ(errors(), 3u);
}

TEST_F(Spi, BusyTimesPassOnlyWithVirtualTime) {
    chip("C22014");
    const struct {
        uint8_t op;
        int64_t address;
        int count;
        uint64_t busy_us;
    } cases[] = {
        {0x02, 0x100, 1, 8}, {0x02, 0x104, 4, 32}, {0x20, 0x1000, 0, 40000},
        {0x52, 0x10000, 0, 300000}, {0x60, -1, 0, 2000000}, {0x01, -1, 1, 5000},
    };
    for (const auto& c : cases) {
        r.wren();
        r.write(0x08, 0);
        if (c.address >= 0) r.write(0x04, (uint32_t)c.address);
        uint64_t t0 = sim::virtual_us();
        r.write(0x00, (uint32_t)c.op << 16 | 0x30 | (uint32_t)c.count << 8 | (c.address >= 0 ? 0x1000 : 0));
        // the command started within the microsecond after t0
        sim::advance_us(t0 + c.busy_us - 1 - sim::virtual_us());
        EXPECT_EQ(sim::flash_status(0) & 1, 1) << "opcode " << (int)c.op;
        sim::advance_us(3);
        EXPECT_EQ(sim::flash_status(0) & 1, 0) << "opcode " << (int)c.op;
    }
    EXPECT_EQ(errors(), 0u);
}

TEST_F(Spi, OnlyReadStatusWhileBusy) {
    chip("C22014");
    r.erase(0x20, 0x0);
    r.wren();
    r.command(0x03, 4, true, 0);
    r.command(0x9F, 4, true);
    EXPECT_EQ(r.status(), 0x03);
    EXPECT_EQ(errors(), 3u);
    EXPECT_EQ(sim::protocol_error_log(0)[0].rfind("command while busy", 0), 0u);
}

TEST_F(Spi, EraseUnitsAndAlignment) {
    const struct {
        const char* jedec;
        uint8_t op;
        uint32_t address;
        uint32_t unit;  // 0: not this chip's command
        bool block;
    } cases[] = {
        {"C22014", 0x20, 0x3000, 0x1000, false}, {"C22014", 0x52, 0x30000, 0x10000, true},
        {"C22014", 0xD8, 0x30000, 0, false},     {"C22014", 0x60, 0, 0x100000, false},
        {"EF4014", 0xD8, 0x30000, 0x10000, true}, {"EF4014", 0xC7, 0, 0x100000, false},
        {"1F63", 0x52, 0x30000, 0x10000, false}, {"1220", 0x20, 0x30000, 0x10000, false},
        {"C22012", 0x20, 0x3000, 0x1000, false}, {"BF43", 0x20, 0x3000, 0x1000, false},
    };
    for (const auto& c : cases) {
        sim::reset();
        fs::remove(dir_ / "chip.bin");
        chip(c.jedec);
        SCOPED_TRACE(std::string(c.jedec) + " opcode " + std::to_string(c.op));
        std::fill(mem().begin(), mem().end(), 0x00);
        r.erase(c.op, c.op == 0x60 || c.op == 0xC7 || c.op == 0x62 ? -1 : (int64_t)c.address);
        sim::advance_us(3000000);
        size_t erased = (size_t)std::count(mem().begin(), mem().end(), 0xFF);
        EXPECT_EQ(erased, c.unit);
        if (c.unit) {
            EXPECT_EQ(mem()[c.address], 0xFF);
        }
        if (c.unit && c.unit < mem().size()) {
            EXPECT_EQ(sim::stats(0).erase_counts.at(c.address), 1u);
            EXPECT_EQ(c.block ? sim::stats(0).block_erases : sim::stats(0).sector_erases, 1u);
        }
        EXPECT_EQ(errors(), 0u);
        // the same command off its unit's boundary erases nothing
        if (c.unit && c.unit < mem().size()) {
            std::fill(mem().begin(), mem().end(), 0x00);
            r.erase(c.op, c.address + 0x100);
            sim::advance_us(3000000);
            EXPECT_EQ(std::count(mem().begin(), mem().end(), 0xFF), 0);
            EXPECT_EQ(errors(), 1u);
            EXPECT_EQ(r.status() & 0x03, 0x00);
        }
    }
}

TEST_F(Spi, StatusBitProtection) {
    chip("EF4014", {}, {{"protected", true}});
    EXPECT_TRUE(sim::protection_bits_set(0, 0));
    EXPECT_TRUE(sim::protection_bits_set(0, 0xFFFFF));
    EXPECT_EQ(r.status() & 0x1C, 0x1C);
    r.program(0x10, 0x00);
    r.erase(0x20, 0x1000);
    sim::advance_us(40000);
    mem()[0x1000] = 0;  // set up after the erase: it must have changed nothing
    EXPECT_EQ(mem()[0x10], 0xFF);
    EXPECT_EQ(r.status(), 0x1C);  // completed; the latch is gone
    // clearing the status register lifts it
    r.wren();
    r.command(0x01, 1, false, -1, 0x00);
    sim::advance_us(5000);
    EXPECT_FALSE(sim::protection_bits_set(0, 0));
    r.program(0x10, 0x00);
    EXPECT_EQ(mem()[0x10], 0x00);
    // a partial block-protect setting guards only the top of the chip
    r.wren();
    r.command(0x01, 1, false, -1, 0x18);  // BP = 6: upper half
    sim::advance_us(5000);
    EXPECT_FALSE(sim::protection_bits_set(0, 0x7FFFF));
    EXPECT_TRUE(sim::protection_bits_set(0, 0x80000));
    EXPECT_EQ(errors(), 0u);
}

TEST_F(Spi, SectorProtection) {
    chip("1F44", {}, {{"protected", true}});
    const uint32_t starts[] = {0x00000, 0x10000, 0x20000, 0x30000, 0x40000, 0x50000,
                               0x60000, 0x70000, 0x78000, 0x7A000, 0x7C000};
    for (uint32_t s : starts) EXPECT_EQ(r.command(0x3C, 1, true, s) & 0xFF, 0xFFu) << s;
    r.program(0x79000, 0x00);
    EXPECT_EQ(mem()[0x79000], 0xFF);
    // unprotecting anywhere inside the 8 KiB sector at 0x78000 frees exactly it
    r.wren();
    r.command(0x39, 0, false, 0x79FFC);
    EXPECT_EQ(r.status(), 0x00);  // at once, latch gone
    EXPECT_EQ(r.command(0x3C, 1, true, 0x78000) & 0xFF, 0x00u);
    EXPECT_TRUE(sim::protection_bits_set(0, 0x77FFF));
    EXPECT_FALSE(sim::protection_bits_set(0, 0x78000));
    EXPECT_FALSE(sim::protection_bits_set(0, 0x79FFF));
    EXPECT_TRUE(sim::protection_bits_set(0, 0x7A000));
    r.program(0x79000, 0x00);
    EXPECT_EQ(mem()[0x79000], 0x00);
    // a 64 KiB block erase over the split top keeps the protected parts
    std::fill(mem().begin() + 0x70000, mem().end(), 0x00);
    r.erase(0xD8, 0x70000);
    sim::advance_us(300000);
    EXPECT_EQ(mem()[0x70000], 0x00);
    EXPECT_EQ(mem()[0x78000], 0xFF);
    EXPECT_EQ(mem()[0x7A000], 0x00);
    // unprotect without write enable is refused
    r.command(0x39, 0, false, 0x00000);
    EXPECT_TRUE(sim::protection_bits_set(0, 0));
    EXPECT_EQ(errors(), 1u);
}

TEST_F(Spi, StuckBitsNeverProgram) {
    chip("C22014", {{"faults", {{"stuck_bits", {{{"address", "0x40"}, {"mask", "0x81"}}}}}}});
    r.program(0x40, 0x00);
    r.program(0x41, 0x00);
    EXPECT_EQ(mem()[0x40], 0x81);
    EXPECT_EQ(mem()[0x41], 0x00);
}

TEST_F(Spi, FailingEraseStaysBusy) {
    chip("C22014", {{"faults", {{"erase_fail", {"0x2345"}}}}});
    std::fill(mem().begin(), mem().end(), 0x00);
    r.erase(0x20, 0x1000);  // a neighbour erases normally
    sim::advance_us(40000);
    EXPECT_EQ(mem()[0x1000], 0xFF);
    r.erase(0x52, 0x00000);  // the block holding the failing sector
    sim::advance_us(10000000);
    EXPECT_EQ(r.status() & 0x01, 0x01);
    EXPECT_EQ(mem()[0x2000], 0x00);
    EXPECT_EQ(mem()[0x2FFF], 0x00);
    EXPECT_EQ(mem()[0x3000], 0xFF);  // the rest of the block did erase
}

TEST_F(Spi, HungControllerNeverGoesIdle) {
    chip("C22014", {{"faults", {{"controller_hang", true}}}});
    r.write(0x00, 0x009F2430);
    EXPECT_FALSE(r.wait_ready(500));
    sim::advance_us(1000000);
    EXPECT_TRUE(r.read(0x00) & 0x10);
}

TEST_F(Spi, RegisterWrittenWhileControllerBusy) {
    chip("C22014");
    r.write(0x04, 0x100);
    r.write(0x00, 0x00033430);  // read 4 bytes at 0x100
    r.write(0x04, 0x200);       // too early: ignored
    EXPECT_TRUE(r.wait_ready());
    EXPECT_EQ(r.read(0x04), 0x100u);
    EXPECT_EQ(errors(), 1u);
    EXPECT_EQ(sim::protocol_error_log(0)[0].rfind("controller register written while busy", 0), 0u);
}

TEST_F(Spi, AccessLogRecordsWindowAccesses) {
    chip("C22014");
    r.read(0x14);  // the indexed pair is on its direct path now; the log must still see it
    std::vector<sim::RegAccess> log;
    sim::set_access_log(&log);
    r.read(0x14);
    sim::port_in32(0xD010);
    rd32(0x00001000);  // ordinary memory: not logged
    sim::set_access_log(nullptr);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_TRUE(log[0].write);
    EXPECT_EQ(log[0].address, 0xE09000A8u);
    EXPECT_EQ(log[0].value, 0x06000014u);
    EXPECT_FALSE(log[1].write);
    EXPECT_EQ(log[1].address, 0xE09000ACu);
    EXPECT_TRUE(log[2].io);
    EXPECT_EQ(log[2].address, 0xD010u);
}

}  // namespace
