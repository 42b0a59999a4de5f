// The parallel flash interface on its own: machine-file checks, the BAR0
// registers, and the chips' command set with its busy times, lock bits,
// status errors and strictness.
#include <filesystem>
#include <fstream>
#include <functional>

#include "sim/parallel.h"
#include "sim_test_support.h"

namespace {

using namespace simtest;
using nlohmann::json;

// The machines loaded here give no bars, so both addresses have to match the ones the simulator
// assigns by itself.
constexpr uint32_t BAR0 = 0xE0000000, BAR4 = 0xE0800000;

// Keys in extra replace the defaults of the same name. chips is a JSON array even for a single
// chip.
json parallel_adapter(json chips, json extra = json::object()) {
    json a = {{"device_id", "3C21"}, {"interface", "parallel"}, {"parallel", chips}};
    a.update(extra);
    return {{"adapters", {a}}};
}

// The contents file is named after the chip select, cs3.bin for 3, so two chips of one machine do
// not share a file unless extra overrides the name.
json chip4m(int cs = 3, json extra = json::object()) {
    json c = {{"cs", cs}, {"id", "8916"}, {"contents", "cs" + std::to_string(cs) + ".bin"}};
    c.update(extra);
    return c;
}

// A test calls load() first, then open(), and only then cmd() and rd(). chip() and mem() reach the
// model directly, without the window, to seed cells or check results.
class Parallel : public SimTest {
protected:
    void load(json chips, json extra = json::object()) {
        machine(parallel_adapter(chips, extra));
        // The registers and the window lie far above 1 MiB, so segment 3 needs its 4 GiB limit
        // before the first access.
        enter_flat();
    }
    // The window at page 0, opened the way the driver opens it, and a chip selected.
    void open(int cs = 3) {
        // Indexed by chip select. Each word has one bit of its second byte cleared: bit 8 for 0,
        // bit 9 for 1, bit 10 for 2 and bit 12 for 3, while 0x13 stays the same.
        static const uint32_t word[4] = {0x1E13, 0x1D13, 0x1B13, 0x0F13};
        wr32(BAR0 + sim::PAR_WINDOW_BASE, BAR4);
        wr32(BAR0 + sim::PAR_PAGE, 1);
        // Mirrors the page just written; without it page() would compare against the page of an
        // earlier access.
        page_ = 0;
        // Selection takes two writes: the word with bit 0 clear is staged, then the full word is
        // applied. Chip select 3 stages 0x0F12 and applies 0x0F13.
        wr32(BAR0 + sim::PAR_CS_STAGE, word[cs] & ~1u);
        wr32(BAR0 + sim::PAR_CS_APPLY, word[cs]);
    }
    // The window shows 64 KiB, so the upper half of the address goes to the page register and the
    // lower half becomes the offset. Address 0x412345 writes 0x00410001 and then uses offset
    // 0x2345. Bit 0 has to stay set in every page write, as in open().
    void page(uint32_t address) {
        if (address >> 16 == page_) return;
        page_ = address >> 16;
        wr32(BAR0 + sim::PAR_PAGE, page_ << 16 | 1);
    }
    // Commands, counts and data bytes all travel this way; what the chip makes of a byte depends
    // on the ones before it.
    void cmd(uint32_t address, uint8_t value) {
        page(address);
        sim::mem_write8(3, BAR4 + (address & 0xFFFF), value);
    }
    uint8_t rd(uint32_t address) {
        page(address);
        return sim::mem_read8(3, BAR4 + (address & 0xFFFF));
    }
    // Leaves the chip programming, so the caller waits and checks the status itself. bytes must
    // not be empty: the count is sent less one, 3 for four bytes, and zero bytes would send 0xFF.
    void buffered(uint32_t address, const std::vector<uint8_t>& bytes, std::vector<uint32_t> at = {}) {
        cmd(address, 0xE8);
        EXPECT_EQ(rd(address), 0x80);  // the buffer is free
        cmd(address, (uint8_t)(bytes.size() - 1));
        for (size_t i = 0; i < bytes.size(); ++i) cmd(at.empty() ? address + (uint32_t)i : at[i], bytes[i]);
        cmd(address, 0xD0);
    }
    // Polls the status until ready; the virtual time it took in microseconds.
    uint64_t wait_ready(uint32_t address) {
        // The chip must be returning status, since array data with bit 7 clear would look busy.
        // The reads themselves move the virtual clock. The loop is bounded, and the result does
        // not tell a timeout from a finished operation, so callers read the status afterwards.
        uint64_t start = sim::virtual_us();
        for (int i = 0; i < 2000000 && !(rd(address) & 0x80); ++i) {
        }
        return sim::virtual_us() - start;
    }
    sim::ParallelChip& chip(int cs = 3) { return *sim::parallel_bus(0)->chip(cs); }
    std::span<uint8_t> mem(int cs = 3) { return sim::parallel_contents(0, cs); }
    uint64_t errors() { return sim::stats(0).protocol_errors; }

    // No address has this upper half, so the first access writes the page register unless open()
    // has already set it.
    uint32_t page_ = 0xFFFFFFFF;
};

TEST_F(Parallel, MachineFileChecksParallelChips) {
    std::ofstream("short.bin").flush();
    // Each case breaks one rule. 0xFF008000 is off a 64 KiB boundary, a decode size of 0x200000 is
    // half the 4 MiB chip, and 0xFFE00000 leaves only 2 MiB below 4 GiB.
    struct Case {
        json chip;
        json extra;
        std::string reason;
    } cases[] = {
        {{{"cs", 3}, {"id", "8919"}, {"contents", "x.bin"}}, json::object(),
         "adapters[0].parallel[0].size: required for a chip not in the catalog"},
        {chip4m(3, {{"size", "0x800000"}}), json::object(),
         "adapters[0].parallel[0].size: does not match the catalog chip (4194304)"},
        {{{"cs", 3}, {"id", "8919"}, {"contents", "x.bin"}, {"size", "0x30000"}}, json::object(),
         "adapters[0].parallel[0].size: out of range"},
        {chip4m(3, {{"decode_base", "0xFF008000"}}), json::object(), "adapters[0].parallel[0].decode_base: out of range"},
        {chip4m(3, {{"decode_size", "0x200000"}}), json::object(), "adapters[0].parallel[0].decode_size: out of range"},
        {chip4m(3, {{"decode_base", "0xFFE00000"}}), json::object(), "adapters[0].parallel[0].decode_base: out of range"},
        {chip4m(3, {{"contents", "short.bin"}}), json::object(),
         "adapters[0].parallel[0].contents: " + (dir_ / "short.bin").string() + " has 0 bytes, the chip holds 4194304"},
        {chip4m(3, {{"locked", 1}}), json::object(), "adapters[0].parallel[0].locked: wrong type (expected true or false)"},
        {chip4m(), {{"bars", {{{"base", "0xE0000000"}, {"size", "0x10000"}}, nullptr, nullptr, nullptr, nullptr, nullptr}}},
         "adapters[0]: bars[0] does not hold the registers of this interface"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        // Called directly because machine() would fail the test on a rejection.
        EXPECT_EQ(sim::use_machine_json(parallel_adapter({c.chip}, c.extra).dump(), dir_.string()), c.reason);
    }
    // A missing contents file is created when a machine loads; a rejected machine must not leave
    // one behind.
    EXPECT_FALSE(std::filesystem::exists("x.bin"));
}

TEST_F(Parallel, DecodeWindowsDescribeEachChipInFileOrder) {
    load({chip4m(0), chip4m(3, {{"decode_base", "0xFF000000"}, {"decode_size", "0x1000000"}}),
          {{"cs", 1}, {"id", "8919"}, {"size", "0x20000"}, {"contents", "cs1.bin"}}});
    // control: type 1, enabled, attribute of the chip select, size in 64 KiB units - 1; base
    EXPECT_EQ(rd32(BAR0 + 0x20000), 0x003F1E21u);
    EXPECT_EQ(rd32(BAR0 + 0x20004), 0x40000000u);
    // The second slot belongs to chip select 3, as slots follow the file and not the select
    // number. 16 MiB is 256 units, hence 0x00FF, and 0x0F is the select byte from open().
    EXPECT_EQ(rd32(BAR0 + 0x20010), 0x00FF0F21u);
    EXPECT_EQ(rd32(BAR0 + 0x20014), 0xFF000000u);
    EXPECT_EQ(rd32(BAR0 + 0x20020), 0x00011D21u);
    EXPECT_EQ(rd32(BAR0 + 0x20024), 0x44000000u);
    for (uint32_t k = 3; k < 8; ++k) EXPECT_EQ(rd32(BAR0 + 0x20000 + 16 * k), 0u) << k;
    EXPECT_EQ(mem(0).size(), 0x400000u);
    EXPECT_EQ(mem(1).size(), 0x20000u);
    EXPECT_EQ(mem(3)[0x3FFFFF], 0xFF);  // created erased
}

TEST_F(Parallel, IdentifierStatusAndArrayReadsOfTheSelectedChip) {
    load({chip4m(0), {{"cs", 3}, {"id", "8918"}, {"contents", "cs3.bin"}}});
    // Different values at one offset show which chip answers.
    mem(0)[0x12345] = 0xA0;
    mem(3)[0x12345] = 0xB3;
    open(3);
    cmd(0, 0x90);
    // Identifier bytes sit at even addresses: 8918 reads as 0x89 at 0 and 0x18 at 2. The lock bit
    // of a block is at its base plus 4.
    EXPECT_EQ(rd(0), 0x89);
    EXPECT_EQ(rd(2), 0x18);
    EXPECT_EQ(rd(1), 0x00);
    EXPECT_EQ(rd(4), 0x00);  // block 0 unlocked
    cmd(0, 0x70);
    EXPECT_EQ(rd(0x12345), 0x80);
    cmd(0, 0xFF);
    EXPECT_EQ(rd(0x12345), 0xB3);
    open(0);
    EXPECT_EQ(rd(0x12345), 0xA0);
    // A 4 MiB chip decodes 22 bits, and 0x412345 & 0x3FFFFF is 0x012345.
    EXPECT_EQ(rd(0x412345), 0xA0);  // the address lines above the chip are not wired
    EXPECT_EQ(errors(), 0u);
}

TEST_F(Parallel, WritesNeedAnOpenWindowAndAStagedChipSelect) {
    load({chip4m()});
    // Written without cmd(), which would set the page register on the way and spoil the unopened
    // state.
    sim::mem_write8(3, BAR4, 0x90);  // window base never written
    wr32(BAR0 + sim::PAR_WINDOW_BASE, BAR4);
    wr32(BAR0 + sim::PAR_PAGE, 1);
    sim::mem_write8(3, BAR4, 0x90);  // no chip selected
    wr32(BAR0 + sim::PAR_CS_APPLY, 0x0F13);  // applied without the staged word
    sim::mem_write8(3, BAR4, 0x90);
    EXPECT_EQ(sim::mem_read8(3, BAR4 + 7), 0xFF);
    open();
    sim::mem_write32(3, BAR4, 0x90909090);  // the bus is a byte wide
    EXPECT_EQ(errors(), 5u);
    // Had one of the 0x90 writes arrived, this would read the identifier byte 0x89.
    EXPECT_EQ(rd(0), 0xFF);  // still reading the array
}

TEST_F(Parallel, BufferedWriteProgramsOneLineOfTheBuffer) {
    load({chip4m()});
    open();
    // Seeded so that writing 0xF3 gives 0x0F & 0xF3 = 0x03.
    mem()[0x40101] = 0x0F;
    buffered(0x40100, {0x12, 0xF3, 0x56, 0x78});
    EXPECT_EQ(rd(0x40100) & 0x80, 0);  // busy
    EXPECT_GT(wait_ready(0x40100), 30u);
    EXPECT_EQ(rd(0x40100), 0x80);
    EXPECT_EQ(mem()[0x40100], 0x12);
    EXPECT_EQ(mem()[0x40101], 0x03);  // programming only clears bits
    EXPECT_EQ(sim::stats(0).program_commands, 1u);
    EXPECT_EQ(sim::stats(0).bytes_programmed, 4u);

    // Bad sequences program nothing and report a command sequence error.
    struct Bad {
        const char* what;
        std::function<void()> run;
        // Errors the sequence adds beyond the status bits. Four bytes from 0x4011E pass the
        // boundary at 0x40120 with the last two, and two errors are expected. A count byte of 32
        // asks for 33 bytes.
        uint64_t protocol_errors;
    } bad[] = {
        {"crosses a line", [&] { buffered(0x4011E, {1, 2, 3, 4}); }, 2},
        {"count beyond the buffer", [&] { cmd(0x40200, 0xE8), cmd(0x40200, 32); }, 0},
        {"not confirmed", [&] { cmd(0x40200, 0xE8), cmd(0x40200, 0), cmd(0x40200, 0), cmd(0x40200, 0x20); }, 0},
        {"erase not confirmed", [&] { cmd(0x40000, 0x20), cmd(0x40000, 0xFF); }, 0},
        {"erase confirmed in another block", [&] { cmd(0x40000, 0x20), cmd(0x60000, 0xD0); }, 0},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        uint64_t before = errors();
        b.run();
        // 0xB0 is ready (0x80) with the erase (0x20) and program (0x10) error bits together, which
        // marks a bad sequence.
        EXPECT_EQ(rd(0x40000), 0xB0);
        EXPECT_EQ(errors() - before, b.protocol_errors);
        // Error bits stay until cleared, so the next case would otherwise start with them. The
        // 0xFF further down is needed before array data can be read.
        cmd(0, 0x50);  // clear status
        EXPECT_EQ(rd(0x40000), 0x80);
        cmd(0, 0xFF);
        EXPECT_EQ(rd(0x4011E), 0xFF);
        EXPECT_EQ(rd(0x40200), 0xFF);
        EXPECT_EQ(rd(0x40000), 0xFF);
    }
    EXPECT_EQ(sim::stats(0).program_commands, 1u);
}

TEST_F(Parallel, BlockEraseTakesItsTimeAndRefusesOtherCommandsMeanwhile) {
    load({chip4m()});
    open();
    // Zeroes three 128 KiB blocks, so that the bytes on either side of the middle one show the
    // erase stayed inside it.
    std::fill(mem().begin() + 0x20000, mem().begin() + 0x80000, 0x00);
    cmd(0x40000, 0x20);
    cmd(0x5FFFF, 0xD0);  // any address of the block confirms
    EXPECT_EQ(rd(0x12), 0x00);  // busy: status from every address
    // A busy chip counts read-array as a protocol error but accepts read-status, so the count
    // stays at 1 after the 0x70.
    cmd(0x40000, 0xFF);
    EXPECT_EQ(errors(), 1u);
    cmd(0x40000, 0x70);
    EXPECT_EQ(errors(), 1u);
    uint64_t took = wait_ready(0x40000);
    EXPECT_GT(took, 300000u);
    EXPECT_LT(took, 500000u);
    cmd(0, 0xFF);
    EXPECT_EQ(mem()[0x3FFFF], 0x00);
    EXPECT_EQ(mem()[0x40000], 0xFF);
    EXPECT_EQ(mem()[0x5FFFF], 0xFF);
    EXPECT_EQ(mem()[0x60000], 0x00);
    EXPECT_EQ(sim::stats(0).block_erases, 1u);
    EXPECT_EQ(sim::stats(0).erase_counts.at(0x40000), 1u);
}

TEST_F(Parallel, LockBitsGuardTheirBlock) {
    load({chip4m(3, {{"locked", true}})});
    open();
    cmd(0x20000, 0x90);
    EXPECT_EQ(rd(0x20004), 0x01);
    cmd(0x20000, 0x20), cmd(0x20000, 0xD0);
    // 0xA2 is 0x80 | 0x20 | 0x02; the refused program below gives 0x92, with 0x10 in place of
    // 0x20.
    EXPECT_EQ(rd(0x20000), 0xA2);  // erase error, block locked; ready at once
    cmd(0, 0x50);
    buffered(0x20000, {0x00});
    EXPECT_EQ(rd(0x20000), 0x92);  // program error, block locked
    cmd(0, 0x50);
    // After 0x60 the second byte decides: 0xD0 unlocks the addressed block, 0x01 locks it, and
    // another value such as 0x55 is a sequence error.
    cmd(0x20000, 0x60), cmd(0x20000, 0xD0);
    wait_ready(0x20000);
    EXPECT_FALSE(chip().locked[1]);
    EXPECT_TRUE(chip().locked[0]);
    buffered(0x20000, {0x00});
    wait_ready(0x20000);
    EXPECT_EQ(rd(0x20000), 0x80);
    EXPECT_EQ(mem()[0x20000], 0x00);
    cmd(0x20000, 0x60), cmd(0x20000, 0x01);
    wait_ready(0x20000);
    EXPECT_TRUE(chip().locked[1]);
    cmd(0x20000, 0x60), cmd(0x20000, 0x55);
    EXPECT_EQ(rd(0x20000), 0xB0);
    EXPECT_EQ(sim::stats(0).block_erases, 0u);
    // Refusals by a lock bit show up in the status alone and are not counted as protocol errors.
    EXPECT_EQ(errors(), 0u);
}

TEST_F(Parallel, SuspendAndResumeOfAnErase) {
    load({chip4m()});
    open();
    cmd(0x40000, 0x20), cmd(0x40000, 0xD0);
    sim::advance_us(100000);
    cmd(0x40000, 0xB0);
    EXPECT_EQ(rd(0x40000), 0xC0);  // ready, erase suspended
    // Longer than a whole erase: if suspended time counted, the chip would be ready right after
    // the resume.
    sim::advance_us(1000000);
    EXPECT_EQ(rd(0x40000), 0xC0);
    cmd(0x40000, 0xD0);
    EXPECT_EQ(rd(0x40000) & 0x80, 0);
    uint64_t took = wait_ready(0x40000);
    // About 100 ms ran before the suspend, so only the rest of the erase remains.
    EXPECT_GT(took, 250000u);
    EXPECT_LT(took, 350000u);
    EXPECT_EQ(rd(0x40000), 0x80);
    EXPECT_EQ(errors(), 0u);
}

TEST_F(Parallel, FaultsReachTheStatus) {
    load({chip4m()}, {{"faults", {{"stuck_bits", {{{"address", "0x100"}, {"mask", "0x01"}}}}, {"erase_fail", {"0x60000"}}}}});
    open();
    // 0xFE would clear just bit 0, the stuck one, so the cell stays 0xFF and the status is ready
    // plus program error.
    buffered(0x100, {0xFE});
    wait_ready(0x100);
    EXPECT_EQ(rd(0x100), 0x90);  // the chip saw the bit stay 1
    EXPECT_EQ(mem()[0x100], 0xFF);
    cmd(0, 0x50);
    cmd(0x60000, 0x20), cmd(0x60000, 0xD0);
    // Steps the clock by 100 s at once, where wait_ready() would poll to its limit.
    sim::advance_us(100000000);
    EXPECT_EQ(rd(0x60000), 0x00);  // never finishes
}

TEST_F(Parallel, ResetRegisters) {
    load({chip4m()});
    EXPECT_EQ(rd32(BAR0 + sim::PAR_BUS_CTRL), 0x00000002u);
    EXPECT_EQ(rd32(BAR0 + sim::PAR_RESET_CTRL), 0x01000000u);
    EXPECT_NE(rd32(BAR0 + sim::PAR_HEARTBEAT), rd32(BAR0 + sim::PAR_HEARTBEAT));  // free-running

    open();
    // In status mode address 0 reads 0x80, so the later 0xFF proves the reset changed the mode.
    cmd(0, 0x70);
    wr32(BAR0 + sim::PAR_RESET, 1);
    EXPECT_EQ(rd32(BAR0 + sim::PAR_RESET), 1u);
    sim::advance_us(50);
    EXPECT_EQ(rd32(BAR0 + sim::PAR_RESET), 0u);
    // Read without another open(): the window and the chip select survive this reset.
    EXPECT_EQ(rd(0), 0xFF);  // the chips came back in read-array mode

    sim::parallel_bus(0)->hold_reset(true);
    wr32(BAR0 + sim::PAR_RESET, 1);
    sim::advance_us(1000000);
    // With the reset held, the bit stays set even after a full second; before, 50 us were enough.
    EXPECT_EQ(rd32(BAR0 + sim::PAR_RESET), 1u);
}

}  // namespace
