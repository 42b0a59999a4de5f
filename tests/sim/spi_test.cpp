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

TEST_F(Spi, CatalogPartsAnswerTheIdentifierCommandsOfTheirDatasheets) {
    // 0x90 and 0xAB get their three address (dummy) bytes, address 0.
    const struct {
        const char* jedec;
        const char* revision;
        uint32_t size;
        uint32_t id15, id90, id9f, idab;
    } parts[] = {
        {"1F63", "", 262144, 0x0000631F, ~0u, ~0u, ~0u},
        {"1F0400", "", 524288, ~0u, ~0u, 0x0000041F, ~0u},
        {"1F4401", "", 524288, ~0u, ~0u, 0x0001441F, ~0u},
        {"1F4400", "", 524288, ~0u, ~0u, 0x0000441F, ~0u},
        {"EF12", "", 524288, ~0u, 0x12EF12EF, ~0u, 0x12121212},
        {"EF3013", "", 524288, ~0u, 0x12EF12EF, 0x001330EF, 0x12121212},
        {"EF4014", "", 1048576, ~0u, 0x13EF13EF, 0x001440EF, 0x13131313},
        {"C22012", "", 262144, ~0u, 0x11C211C2, 0x001220C2, 0x11111111},
        {"C22013", "", 524288, ~0u, 0x12C212C2, 0x001320C2, 0x12121212},
        {"C22014", "", 1048576, ~0u, 0x13C213C2, 0x001420C2, 0x13131313},
        {"C22015", "", 2097152, ~0u, 0x14C214C2, 0x001520C2, 0x14141414},
        {"C22016", "early", 4194304, ~0u, 0x15C215C2, 0x001620C2, 0x15151515},
        {"C22017", "", 8388608, ~0u, 0x16C216C2, 0x001720C2, 0x16161616},
        {"1220", "", 262144, ~0u, ~0u, 0x00002012, ~0u},
        {"BF258C", "", 262144, ~0u, 0x8CBF8CBF, 0x008C25BF, 0x8CBF8CBF},
        {"BF258D", "", 524288, ~0u, 0x8DBF8DBF, 0x008D25BF, 0x8DBF8DBF},
        {"BF258E", "", 1048576, ~0u, 0x8EBF8EBF, 0x008E25BF, 0x8EBF8EBF},
        {"BF2541", "", 2097152, ~0u, 0x41BF41BF, 0x004125BF, 0x41BF41BF},
        {"BF254A", "", 4194304, ~0u, 0x4ABF4ABF, 0x004A25BF, 0x4ABF4ABF},
        {"BF254B", "", 8388608, ~0u, 0x4BBF4BBF, 0x004B25BF, 0x4BBF4BBF},
        {"BF43", "", 262144, ~0u, 0x43BF43BF, ~0u, 0x43BF43BF},
    };
    for (const auto& c : parts) {
        sim::reset();
        fs::remove(dir_ / "chip.bin");
        json flash = json::object();
        if (*c.revision) flash["revision"] = c.revision;
        chip(c.jedec, {}, flash);
        SCOPED_TRACE(c.jedec);
        EXPECT_EQ(mem().size(), c.size);
        EXPECT_EQ(r.command(0x15, 4, true), c.id15);
        EXPECT_EQ(r.command(0x90, 4, true, 0), c.id90);
        EXPECT_EQ(r.command(0x9F, 4, true), c.id9f);
        EXPECT_EQ(r.command(0xAB, 4, true, 0), c.idab);
        EXPECT_EQ(errors(), 0u);
    }
    // bytes the catalog does not know: 0x9F with the given bytes
    sim::reset();
    fs::remove(dir_ / "chip.bin");
    chip("AB1234", {}, {{"size", "0x20000"}});
    EXPECT_EQ(r.command(0x9F, 4, true), 0x003412ABu);
    EXPECT_EQ(r.command(0x90, 4, true, 0), 0xFFFFFFFFu);
    EXPECT_EQ(mem().size(), 0x20000u);
}

TEST_F(Spi, AnAddressPhaseTheCommandLacksOrNeedsShiftsTheAnswer) {
    chip("EF3013");
    // Without its address, 0x90 takes the first three data bytes as the
    // address and drives nothing meanwhile; so does 0xAB with its dummies.
    EXPECT_EQ(r.command(0x90, 4, true), 0xEFFFFFFFu);
    EXPECT_EQ(r.command(0xAB, 4, true), 0x12FFFFFFu);
    EXPECT_EQ(errors(), 2u);
    EXPECT_EQ(sim::protocol_error_log(0)[0].rfind("read identifier without its address phase", 0), 0u);
    // Address bit 0 sends the device byte first.
    EXPECT_EQ(r.command(0x90, 4, true, 1), 0xEF12EF12u);
    // An address phase on 0x9F swallows the identifier.
    EXPECT_EQ(r.command(0x9F, 4, true, 0), 0x00000000u);
    EXPECT_EQ(errors(), 2u);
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
    // a byte-program part takes the first byte of a command and ignores the rest
    sim::reset();
    fs::remove(dir_ / "chip.bin");
    chip("BF258D", {}, {{"protected", false}});
    r.program(0x40, 0x44332211, 4);
    EXPECT_EQ(r.read4(0x40), 0xFFFFFF11u);
    EXPECT_EQ(sim::stats(0).bytes_programmed, 1u);
    EXPECT_EQ(errors(), 1u);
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
    sim::advance_us(40);
    EXPECT_EQ(r.status(), 0x00);
    r.command(0x02, 1, false, 0x40, 0x00);
    EXPECT_EQ(mem()[0x40], 0xFF);
    r.wren();
    r.command(0x01, 1, false, -1, 0x1C);  // status write
    EXPECT_EQ(r.status() & 0x03, 0x03);   // it takes its time
    sim::advance_us(10000);
    EXPECT_EQ(r.status(), 0x1C);
    r.command(0x01, 1, false, -1, 0x00);  // latch gone: refused
    EXPECT_EQ(r.status(), 0x1C);
    EXPECT_EQ(errors(), 3u);
}

TEST_F(Spi, StatusWriteEnabledByEachPartsOwnCommand) {
    // EWSR (0x50) enables the very next command only, and only on the parts
    // that have it; one of them takes nothing else.
    const struct {
        const char* jedec;
        bool by_wren, by_ewsr;
    } parts[] = {{"BF43", false, true}, {"BF258D", true, true}, {"C22014", true, false}};
    for (const auto& p : parts) {
        for (bool ewsr : {false, true}) {
            sim::reset();
            fs::remove(dir_ / "chip.bin");
            chip(p.jedec, {}, {{"protected", true}});
            SCOPED_TRACE(std::string(p.jedec) + (ewsr ? " EWSR" : " WREN"));
            r.command(ewsr ? 0x50 : 0x06);
            r.command(0x01, 1, false, -1, 0x00);
            sim::advance_us(100000);
            EXPECT_EQ(sim::protection_bits_set(0, 0), !(ewsr ? p.by_ewsr : p.by_wren));
        }
    }
    sim::reset();
    fs::remove(dir_ / "chip.bin");
    chip("BF43");
    r.command(0x50);
    r.status();
    r.command(0x01, 1, false, -1, 0x00);  // the status read came between
    EXPECT_TRUE(sim::protection_bits_set(0, 0));
    EXPECT_EQ(errors(), 1u);
}

TEST_F(Spi, BusyTimesAreTheDatasheetsTypicalOrMaximum) {
    const struct {
        const char* jedec;
        const char* timing;
        uint8_t op;
        int64_t address;
        int count;
        uint64_t busy_us;
    } cases[] = {
        {"C22014", "typical", 0x02, 0x100, 1, 9},       {"C22014", "typical", 0x02, 0x104, 4, 25},
        {"C22014", "typical", 0x20, 0x1000, 0, 60000},  {"C22014", "typical", 0xD8, 0x10000, 0, 1000000},
        {"C22014", "typical", 0x60, -1, 0, 10000000},   {"C22014", "typical", 0x01, -1, 1, 10000},
        {"C22014", "maximum", 0x02, 0x100, 1, 50},      {"C22014", "maximum", 0x20, 0x1000, 0, 120000},
        {"C22014", "maximum", 0x60, -1, 0, 20000000},   {"C22014", "maximum", 0x01, -1, 1, 85000},
        {"BF258D", "typical", 0x02, 0x100, 1, 7},       {"BF258D", "typical", 0xD8, 0x10000, 0, 18000},
        {"BF258D", "maximum", 0x02, 0x100, 1, 21},      {"BF258D", "maximum", 0x60, -1, 0, 105000},
    };
    for (const auto& c : cases) {
        sim::reset();
        fs::remove(dir_ / "chip.bin");
        json m = one_adapter(c.jedec, {}, {{"protected", false}});
        m["chip_timing"] = c.timing;
        machine(m);
        enter_flat();
        SCOPED_TRACE(std::string(c.jedec) + " " + c.timing + " opcode " + std::to_string(c.op));
        r.wren();
        r.write(0x08, 0);
        if (c.address >= 0) r.write(0x04, (uint32_t)c.address);
        uint64_t t0 = sim::virtual_us();
        r.write(0x00, (uint32_t)c.op << 16 | 0x30 | (uint32_t)c.count << 8 | (c.address >= 0 ? 0x1000 : 0));
        // the command started within the microsecond after t0
        sim::advance_us(t0 + c.busy_us - 1 - sim::virtual_us());
        EXPECT_EQ(sim::flash_status(0) & 1, 1);
        sim::advance_us(3);
        EXPECT_EQ(sim::flash_status(0) & 1, 0);
        EXPECT_EQ(errors(), 0u);
    }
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

TEST_F(Spi, EachOpcodeErasesWhatItErasesOnTheRealPart) {
    const struct {
        const char* jedec;
        const char* revision;
        uint8_t op;
        int64_t address;  // -1: a chip erase, no address
        uint32_t start, length;  // what it erases; length 0: not a command of the part
        uint64_t errors;
    } cases[] = {
        {"C22014", "", 0x20, 0x3000, 0x3000, 0x1000, 0},
        {"C22014", "", 0x52, 0x30000, 0x30000, 0x10000, 0},
        {"C22014", "", 0xD8, 0x30000, 0x30000, 0x10000, 0},
        {"C22014", "", 0xC7, -1, 0, 0x100000, 0},
        {"C22012", "", 0x20, 0x10000, 0x10000, 0x1000, 0},  // the chip table's block erase: only 4 KiB
        {"C22012", "", 0xD8, 0x10000, 0x10000, 0x10000, 0},
        {"C22015", "", 0x52, 0x10000, 0x10000, 0x10000, 0},
        {"C22016", "", 0x52, 0x10000, 0x10000, 0x8000, 0},
        {"C22016", "early", 0x20, 0x10000, 0x10000, 0x10000, 0},
        {"C22016", "early", 0x52, 0x10000, 0, 0, 0},
        {"C22017", "early", 0xD8, 0x20000, 0x20000, 0x10000, 0},
        {"EF4014", "", 0x52, 0x8000, 0x8000, 0x8000, 0},
        {"EF12", "", 0x60, -1, 0, 0, 0},
        {"1F63", "", 0x52, 0x10000, 0x10000, 0x10000, 0},
        {"1F63", "", 0x62, -1, 0, 0x40000, 0},
        {"1F63", "", 0x20, 0x10000, 0, 0, 0},
        {"1F4400", "", 0x20, 0x1000, 0x1000, 0x1000, 0},
        {"1F4400", "", 0xD8, 0x10000, 0, 0, 0},
        {"1F4400", "", 0x52, 0x10000, 0, 0, 0},
        {"1F4400", "", 0xC7, -1, 0, 0, 0},
        {"BF43", "", 0x52, 0x8000, 0x8000, 0x8000, 0},
        {"BF43", "", 0xD8, 0x10000, 0, 0, 0},
        {"BF43", "", 0xC7, -1, 0, 0, 0},
        {"BF43", "", 0x60, -1, 0, 0x40000, 0},
        {"1220", "", 0x20, 0x10000, 0x10000, 0x10000, 0},
        // The chip ignores the address bits below its unit.
        {"C22014", "", 0x20, 0x3100, 0x3000, 0x1000, 1},
        {"C22016", "early", 0x20, 0x1000, 0x0, 0x10000, 1},
    };
    for (const auto& c : cases) {
        sim::reset();
        fs::remove(dir_ / "chip.bin");
        json flash = {{"protected", false}};
        if (*c.revision) flash["revision"] = c.revision;
        chip(c.jedec, {}, flash);
        SCOPED_TRACE(std::string(c.jedec) + " " + c.revision + " opcode " + std::to_string(c.op));
        std::fill(mem().begin(), mem().end(), 0x00);
        r.erase(c.op, c.address);
        sim::advance_us(100000000);
        EXPECT_EQ((size_t)std::count(mem().begin(), mem().end(), 0xFF), c.length);
        if (c.length) {
            EXPECT_EQ(mem()[c.start], 0xFF);
            EXPECT_EQ(mem()[c.start + c.length - 1], 0xFF);
        }
        if (c.length && c.address >= 0) {
            EXPECT_EQ(sim::stats(0).erase_counts.at(c.start), 1u);
        }
        EXPECT_EQ(errors(), c.errors);
        // an opcode the part lacks is no command: the latch stays
        EXPECT_EQ(r.status() & 0x03, c.length ? 0x00 : 0x02);
    }
}

TEST_F(Spi, PowerUpProtectionAsThePartOrAsTheMachineFileSays) {
    const struct {
        const char* jedec;
        json is_protected;  // null: the part's own power-up state
        bool guarded;
        uint8_t status;
    } cases[] = {
        {"BF258D", nullptr, true, 0x1C}, {"BF2541", nullptr, true, 0x1C}, {"BF43", nullptr, true, 0x0C},
        {"1F0400", nullptr, true, 0x00}, {"1F4401", nullptr, true, 0x00}, {"C22014", nullptr, false, 0x00},
        {"EF3013", nullptr, false, 0x00}, {"1F63", nullptr, false, 0x00}, {"BF258D", false, false, 0x00},
        {"1F4401", false, false, 0x00},  {"C22014", true, true, 0x1C},    {"1F63", true, true, 0x0C},
    };
    for (const auto& c : cases) {
        sim::reset();
        fs::remove(dir_ / "chip.bin");
        json flash = json::object();
        if (!c.is_protected.is_null()) flash["protected"] = c.is_protected;
        chip(c.jedec, {}, flash);
        SCOPED_TRACE(std::string(c.jedec) + " protected " + c.is_protected.dump());
        EXPECT_EQ(r.status(), c.status);
        for (uint32_t at : {0u, (uint32_t)mem().size() - 1}) EXPECT_EQ(sim::protection_bits_set(0, at), c.guarded) << at;
        r.program(0x10, 0x00);
        EXPECT_EQ(mem()[0x10], c.guarded ? 0xFF : 0x00);
    }
    // A status write of 0 lifts every sector on the part that has it so, and
    // nothing on its sibling.
    for (const char* jedec : {"1F4401", "1F0400"}) {
        sim::reset();
        fs::remove(dir_ / "chip.bin");
        chip(jedec);
        r.wren();
        r.command(0x01, 1, false, -1, 0x00);
        sim::advance_us(100000);
        EXPECT_EQ(sim::protection_bits_set(0, 0x10000), std::string(jedec) == "1F0400") << jedec;
        EXPECT_EQ(errors(), 0u);
    }
}

TEST_F(Spi, StatusBitProtection) {
    chip("EF4014", {}, {{"protected", true}});
    EXPECT_TRUE(sim::protection_bits_set(0, 0));
    EXPECT_TRUE(sim::protection_bits_set(0, 0xFFFFF));
    EXPECT_EQ(r.status() & 0x1C, 0x1C);
    r.program(0x10, 0x00);
    r.erase(0x20, 0x1000);
    EXPECT_EQ(r.status(), 0x1C);  // ignored: no write in progress, the latch gone
    mem()[0x1000] = 0;  // set up after the erase: it must have changed nothing
    sim::advance_us(1000000);
    EXPECT_EQ(mem()[0x10], 0xFF);
    EXPECT_EQ(mem()[0x1000], 0x00);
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
    chip("1F4401", {}, {{"protected", true}});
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
    // a 64 KiB block erase over the split top, partly protected, erases nothing
    std::fill(mem().begin() + 0x70000, mem().end(), 0x00);
    r.erase(0xD8, 0x70000);
    EXPECT_EQ(r.status(), 0x00);
    EXPECT_EQ(std::count(mem().begin() + 0x70000, mem().end(), 0xFF), 0);
    // nor does a chip erase
    r.erase(0xC7);
    EXPECT_EQ(r.status(), 0x00);
    EXPECT_EQ(mem()[0x78000], 0x00);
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
    sim::advance_us(100000);
    EXPECT_EQ(mem()[0x1000], 0xFF);
    r.erase(0x52, 0x00000);  // the block holding the failing sector
    sim::advance_us(10000000);
    EXPECT_EQ(r.status() & 0x01, 0x01);
    EXPECT_EQ(mem()[0x2000], 0x00);
    EXPECT_EQ(mem()[0x2FFF], 0x00);
    EXPECT_EQ(mem()[0x3000], 0xFF);  // the rest of the block did erase
}

// The controller faults of the machine file: fewer data bytes of a program
// command reach the chip, or zeros for all but the first; the chip's
// protection cannot be lifted. Nothing else changes.
TEST_F(Spi, ControllerAndBoardFaultsOfProgramsAndProtection) {
    const struct {
        json extra;
        uint32_t four_bytes_read;
    } cases[] = {
        {{{"spi_max_program_bytes", 1}}, 0xFFFFFF11u},
        {{{"spi_max_program_bytes", 3}}, 0xFF332211u},
        {{{"faults", {{"garbled_program_bytes", true}}}}, 0x00000011u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra.dump());
        sim::reset();
        fs::remove(dir_ / "chip.bin");
        chip("C22014", c.extra);
        r.program(0x20, 0x44332211, 4);
        EXPECT_EQ(r.read4(0x20), c.four_bytes_read);
        r.program(0x31, 0x5A);  // one byte goes as it is
        EXPECT_EQ(mem()[0x31], 0x5A);
        EXPECT_EQ(errors(), 0u);
    }
    sim::reset();
    fs::remove(dir_ / "chip.bin");
    chip("1F4401", {{"faults", {{"protection_stuck", true}}}}, {{"protected", true}});
    r.wren();
    r.command(0x01, 1, false, -1, 0x00);  // the global unprotect of this part
    r.wren();
    r.command(0x39, 0, false, 0x10000);
    EXPECT_TRUE(sim::protection_bits_set(0, 0x10000));
    EXPECT_EQ(r.command(0x3C, 1, true, 0x10000) & 0xFF, 0xFFu);
    r.program(0x10000, 0x00);
    EXPECT_EQ(mem()[0x10000], 0xFF);
    EXPECT_EQ(errors(), 0u);
}

// Where the virtual time went: the parts add up to it, a chip's busy time is
// counted once whatever polls it, the timer reads after it are pauses, and
// a controller that hangs is counted up to now.
TEST_F(Spi, TimeSplitAddsUpToTheVirtualTime) {
    auto sum = [](const sim::TimeSplit& t) { return t.chip_busy + t.controller + t.poll_pauses + t.other + t.registers; };
    chip("C22014");
    const sim::TimeSplit before = sim::time_split();
    EXPECT_EQ(sum(before), sim::virtual_us());
    EXPECT_GT(before.other, 0u);  // the keyboard controller's ports
    EXPECT_EQ(before.chip_busy, 0u);
    r.program(0x100, 0x11223344, 4);  // 25 us of chip time, its status polled meanwhile
    for (int i = 0; i < 3; ++i) sim::port_in8(0x40);
    const sim::TimeSplit after = sim::time_split();
    EXPECT_EQ(sum(after), sim::virtual_us());
    EXPECT_EQ(after.chip_busy - before.chip_busy, 25u);
    EXPECT_EQ(after.poll_pauses - before.poll_pauses, 3u);
    EXPECT_GE(after.controller - before.controller, 2u);  // at least the write enable's
    EXPECT_GT(after.registers, before.registers);

    sim::reset();
    chip("C22014", {{"faults", {{"controller_hang", true}}}});
    const uint64_t hung_at = sim::virtual_us();
    r.write(0x00, 0x009F2430);
    sim::advance_us(1000);
    const sim::TimeSplit hung = sim::time_split();
    EXPECT_EQ(sum(hung), sim::virtual_us());
    EXPECT_GE(hung.controller, 1000u);
    EXPECT_LE(hung.controller, sim::virtual_us() - hung_at);
}

TEST_F(Spi, HungControllerNeverGoesIdle) {
    chip("C22014", {{"faults", {{"controller_hang", true}}}});
    r.write(0x00, 0x009F2430);
    EXPECT_FALSE(r.wait_ready(500));
    sim::advance_us(1000000);
    EXPECT_TRUE(r.read(0x00) & 0x10);
    // one that hangs at its third command: the first two complete
    sim::reset();
    chip("C22014", {{"faults", {{"controller_hang_after", 3}}}});
    EXPECT_EQ(r.command(0x9F, 4, true), 0x001420C2u);
    EXPECT_EQ(r.status(), 0x00);
    r.write(0x00, 0x009F2430);
    EXPECT_FALSE(r.wait_ready(500));
    EXPECT_EQ(sim::stats(0).spi_commands, 3u);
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
