// The parallel flash driver on the emulated PC: identification and decode
// windows, reads through the paged window, buffered writes in pieces,
// status reports, erase, lock and unlock, control codes and the reset.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "families/adapter_table.h"
#include "machine_fixture.h"
#include "drivers/parallel.h"
#include "sim/parallel.h"

namespace {

// Drives the parallel flash driver against an emulated adapter and compares its results, messages
// and register accesses with the state of the emulated chip. Tests load a machine from JSON, call
// the driver directly or through the adapter's operation table, and then look at the chip's
// memory, mode, lock bits and counters. Commands reach the chip as byte writes in a 64 KiB window
// at BAR4, while the driver's registers are at BAR0. Most tests end by checking that the chip is
// back in array mode or that the emulator counted no protocol errors.
constexpr uint32_t BAR0 = 0xE0000000, BAR4 = 0xE0800000;

// Both arguments are pasted in as JSON: chips is one object or several separated by commas, faults
// is a whole object. A mistake in them shows up as a reason text when the machine is loaded.
std::string machine(const std::string& chips, const std::string& faults = "{}") {
    return R"({"adapters": [{"device_id": "3C21", "interface": "parallel", "faults": )" + faults +
           R"(, "parallel": [)" + chips + "]}]}";
}

const std::string kChip4M = R"({"cs": 3, "id": "8916", "contents": "p.bin"})";

class ParallelDriver : public MachineFixture {
protected:
    // The check on flash() catches a chip that discovery did not accept, since the tests use that
    // pointer without a further look.
    void load_chip(const std::string& chips = kChip4M, const std::string& faults = "{}") {
        load(machine(chips, faults));
        ASSERT_NE(flash(), nullptr);
    }
    // Hides the fixture's own chip(), whose argument is an adapter index; here it is a chip select
    // on adapter 0. It dereferences the result, so a chip must exist there.
    sim::ParallelChip& chip(int cs = 3) { return *sim::parallel_bus(0)->chip(cs); }
    std::span<uint8_t> mem(int cs = 3) { return sim::parallel_contents(0, cs); }

    // The buffered writes seen in the window: (window offset, byte count).
    std::vector<std::pair<uint32_t, uint32_t>> pieces() const {
        // First collects the byte writes that fall in the window, then walks them as a command
        // stream. The subtraction is unsigned, so addresses below BAR4 wrap to large numbers and
        // are dropped by the same comparison.
        std::vector<const sim::RegAccess*> writes;
        for (const sim::RegAccess& r : log_)
            if (r.write && r.width == 1 && r.address - BAR4 < 0x10000) writes.push_back(&r);
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (size_t i = 0; i < writes.size(); ++i) {
            // 0xE8 opens a buffered write and must be followed by a count. Other commands, such as
            // clearing the status, are stepped over one write at a time.
            if (writes[i]->value != 0xE8 || i + 1 >= writes.size()) continue;
            // The chip is given the count less one, so 31 stands for 32 bytes.
            uint32_t count = writes[i + 1]->value + 1;
            out.emplace_back(writes[i]->address - BAR4, count);
            // Together with the loop's own step this moves past the confirm byte. Without the jump
            // a data byte of 0xE8 would be taken for a new command.
            i += count + 2;  // count, data, confirm
        }
        return out;
    }
    // The emulator keeps the address of log_ and adds to it until another log or null is set, so
    // tests switch it off once the accesses of interest are over.
    void record() {
        log_.clear();
        sim::set_access_log(&log_);
    }

    std::vector<sim::RegAccess> log_;
};

TEST_F(ParallelDriver, IdentifiesKnownChipsAndDropsOthers) {
    // The last row needs an explicit size in the JSON, and discovery is expected to drop it.
    struct Case {
        const char* id;
        uint32_t size;  // 0: not a known chip
        const char* extra;
    } cases[] = {
        {"8916", 0x400000, ""},
        {"8917", 0x800000, ""},
        {"8918", 0x1000000, ""},
        {"891D", 0x2000000, ""},
        {"8919", 0, R"(, "size": "0x20000")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        while (flash_info_in_use() > 0) free_flash_info(nullptr);
        if (c.size != 0) {
            // A sparse file of the chip's size: nothing to fill
            std::string file = std::string(c.id) + ".bin";
            // Creates an empty file that resize_file then extends. The name is relative because
            // the fixture has entered the temporary directory.
            std::fclose(std::fopen(file.c_str(), "wb"));
            std::filesystem::resize_file(file, c.size);
        }
        load(machine(std::string(R"({"cs": 3, "id": ")") + c.id + R"(", "contents": ")" + c.id + R"(.bin")" +
                     c.extra + "}"));
        AdapterInfo* a = adapter();
        ASSERT_NE(a, nullptr);
        if (c.size == 0) {
            EXPECT_EQ(a->flash_count, 0);
            // A dropped chip must also give its FlashInfo back to the pool.
            EXPECT_EQ(flash_info_in_use(), 0);
            // The parallel operations stay in place even when no chip was kept.
            EXPECT_EQ(a->ops.op_read, par_read);
            continue;
        }
        ASSERT_EQ(a->flash_count, 1);
        const FlashInfo* f = a->flash[0];
        // Skipping two characters leaves the low byte of the identifier: "8916" becomes 0x16, and
        // with 0x8900 added 0x8916.
        EXPECT_EQ(f->flash_id, 0x8900u | (uint32_t)std::stoul(c.id + 2, nullptr, 16));
        EXPECT_EQ(f->size, c.size);
        EXPECT_EQ(f->sector_size, 0x20000u);
        EXPECT_EQ(f->io_unit, 0x20);
        EXPECT_EQ(f->chip_select, 3);
        EXPECT_EQ(f->device_base, 0u);
        // For 4 MiB this gives 0xFFC00000. The constant is 64 bits wide because 4 GiB does not fit
        // in 32.
        EXPECT_EQ(f->decode_addr, (uint32_t)(0x100000000ull - c.size));  // its window ends at 4 GiB
        EXPECT_EQ(a->ops.op_read, par_read);
    }
    EXPECT_EQ(stats().protocol_errors, 0u);
}

TEST_F(ParallelDriver, DecodeWindowOfTheChipSelectPlacesTheChipAtItsTop) {
    load_chip(R"({"cs": 3, "id": "8916", "contents": "p3.bin", "decode_base": "0xFF000000", "decode_size": "0x1000000"},
                 {"cs": 0, "id": "8917", "contents": "p0.bin", "decode_base": "0x50000000", "decode_size": "0x1000000"})");
    // The window ends at 0x100000000, and 0x400000 below that is 0xFFC00000.
    EXPECT_EQ(flash()->decode_addr, 0xFFC00000u);

    FlashInfo cs0{};
    // A preset the probe has to replace; the second probe below uses the same value to show that
    // nothing was written. The zeroed record selects chip 0.
    cs0.decode_addr = 0xFFFFFFFF;
    ASSERT_EQ(par_probe(adapter(), &cs0), 0);
    EXPECT_EQ(cs0.flash_id, 0x8917u);
    // 0x50000000 plus the window's 0x1000000, less the 8 MiB of the chip.
    EXPECT_EQ(cs0.decode_addr, 0x50800000u);

    // A window of another target type is not the chip's.
    flat_write32(BAR0 + PAR_DECODE + 16, flat_read32(BAR0 + PAR_DECODE + 16) ^ 0x03);
    FlashInfo again{};
    again.decode_addr = 0xFFFFFFFF;
    ASSERT_EQ(par_probe(adapter(), &again), 0);
    // The chip itself still answers the probe; without a fitting window the search returns 0 and
    // leaves the address at its preset.
    EXPECT_EQ(par_find_decode_window(adapter(), &again), 0);
    EXPECT_EQ(again.decode_addr, 0xFFFFFFFFu);

    FlashInfo empty{};  // chip select 2 has no chip
    empty.chip_select = 2;
    EXPECT_EQ(par_probe(adapter(), &empty), -1);
    EXPECT_EQ(empty.flash_id, 0xFFFFu);
}

TEST_F(ParallelDriver, ReadsAcrossAPageAtAnyAlignment) {
    load_chip();
    // Neighbouring bytes differ by 7, so a read that is off by one cannot match. The pattern
    // covers both sides of the page border at 0x20000.
    for (uint32_t i = 0; i < 0x100; ++i) mem()[0x1FF80 + i] = (uint8_t)(i * 7 + 1);
    // Aligned to 4, so that dest is the real misalignment of the destination.
    alignas(4) uint8_t buffer[64];
    // Sixteen combinations of source and destination alignment. From 0x1FFF0, 16 of the 37 bytes
    // come from one page and 21 from the next.
    for (uint32_t address = 0x1FFF0; address < 0x1FFF4; ++address) {
        for (uint32_t dest = 0; dest < 4; ++dest) {
            SCOPED_TRACE(testing::Message() << "address " << std::hex << address << " destination +" << dest);
            std::fill(std::begin(buffer), std::end(buffer), 0);
            ASSERT_EQ(adapter()->ops.op_read(adapter(), flash(), address, buffer + dest, 37), 0);
            EXPECT_TRUE(std::equal(buffer + dest, buffer + dest + 37, mem().begin() + address));
            // The byte behind the destination must stay zero, which catches a read that rounds its
            // length up to whole words.
            EXPECT_EQ(buffer[dest + 37], 0);
        }
    }
    EXPECT_EQ(adapter()->ops.op_read(adapter(), flash(), 0x3FFFF0, buffer, 0x20), -1);  // past the end
}

TEST_F(ParallelDriver, PageCacheFollowsTheWindowRegister) {
    load_chip();
    // Both bytes appear at offset 0 of the window, one in page 0 and one in page 1, so a read
    // through the wrong page returns 0x11.
    mem()[0x00000] = 0x11;
    mem()[0x10000] = 0x22;
    uint8_t byte = 0;
    ASSERT_EQ(par_read(adapter(), flash(), 0x10000, &byte, 1), 0);
    EXPECT_EQ(byte, 0x22);
    // If the driver still took page 1 for selected after this, the next read would skip setting
    // the register and return 0x11.
    par_probe(adapter(), nullptr);  // sets the window back to page 0
    ASSERT_EQ(par_read(adapter(), flash(), 0x10000, &byte, 1), 0);
    EXPECT_EQ(byte, 0x22);
}

TEST_F(ParallelDriver, BufferedWriteGoesInPiecesThatNeverCrossALine) {
    using Pieces = std::vector<std::pair<uint32_t, uint32_t>>;
    // The length of the first piece caps the later ones, and a line border cuts a piece short.
    // From 0x4000C the first piece has 20 bytes, the next 20 more, then 12 reach the border at
    // 0x40 and 12 are left. Pieces whose data is all 0xFF are not sent.
    struct Case {
        const char* what;
        uint32_t address;
        uint32_t length;
        uint32_t erased_from, erased_to;  // bytes of the data left 0xFF
        Pieces expected;
    } cases[] = {
        {"64 erased bytes", 0x40000, 64, 0, 64, {}},
        {"64 from a line start", 0x40020, 64, 0, 0, {{0x20, 32}, {0x40, 32}}},
        {"64 from 8 before a line", 0x40018, 64, 0, 0,
         {{0x18, 8}, {0x20, 8}, {0x28, 8}, {0x30, 8}, {0x38, 8}, {0x40, 8}, {0x48, 8}, {0x50, 8}}},
        {"64 from 12 into a line", 0x4000C, 64, 0, 0, {{0x0C, 20}, {0x20, 20}, {0x34, 12}, {0x40, 12}}},
        {"an erased line in the middle", 0x40000, 96, 32, 64, {{0x00, 32}, {0x40, 32}}},
        {"5 bytes inside a line", 0x40003, 5, 0, 0, {{0x03, 5}}},
    };
    load_chip();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Programming can clear bits but not set them, so each case needs erased bytes. 0x100
        // bytes cover the longest range used here.
        std::fill(mem().begin() + 0x40000, mem().begin() + 0x40100, 0xFF);
        std::vector<uint8_t> data(c.length);
        for (uint32_t i = 0; i < c.length; ++i)
            data[i] = i >= c.erased_from && i < c.erased_to ? 0xFF : (uint8_t)(i + 1);
        // The counter runs on over the cases, so the check below takes the difference.
        uint64_t before = stats().program_commands;
        record();
        ASSERT_EQ(adapter()->ops.op_write(adapter(), flash(), c.address, data.data(), c.length), 0);
        sim::set_access_log(nullptr);
        EXPECT_EQ(pieces(), c.expected);
        EXPECT_EQ(stats().program_commands - before, c.expected.size());
        EXPECT_TRUE(std::equal(data.begin(), data.end(), mem().begin() + c.address));
        // In another mode, reads of the window would return status instead of data.
        EXPECT_EQ(chip().mode, sim::ParallelChip::Mode::array);
    }
    EXPECT_EQ(stats().protocol_errors, 0u);
}

TEST_F(ParallelDriver, StatusReportsNameEveryErrorBit) {
    // The expected result is the error bits with the ready bit 0x80 added, as 0x22 gives 0xA2.
    // Bits 0x20 and 0x10 together are named as one command sequence error, not as an erase and a
    // program error.
    struct Case {
        uint8_t status;  // error bits the chip holds
        int result;
        std::string text;
    } cases[] = {
        {0x00, 0, ""},
        {0x30, 0xB0, "Error: Addr 00040000, Status: B0!!\nCmd Sequence error,"},
        {0x10, 0x90, "Error: Addr 00040000, Status: 90!!\nProgram error,"},
        {0x22, 0xA2, "Error: Addr 00040000, Status: A2!!\nErase error,Block locked,"},
        {0x40, 0xC0, "Error: Addr 00040000, Status: C0!!\nErase suspending,"},
        {0x04, 0x84, "Error: Addr 00040000, Status: 84!!\nProgram suspending,"},
        {0x08, 0x88,
         "Error: Addr 00040000, Status: 88!!\n!!!!!!Vpen error, error, error......!!!!!!\a\a\a, please contact "
         "hardware engineer,"},
    };
    load_chip();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "status bits " << std::hex << (int)c.status);
        // Sets the status register directly, so no command has to fail to produce the bits.
        chip().sr = c.status;
        start_capture();
        EXPECT_EQ(par_wait_status(adapter(), 1, 1000, 0x40000), c.result);
        EXPECT_EQ(captured(), c.text);
        EXPECT_EQ(chip().mode, sim::ParallelChip::Mode::array);
    }

    // The same from a real command sequence error: erase set-up, no confirm.
    chip().sr = 0;
    par_write_byte(adapter(), 0x40000, 0x20);
    // 0x00 stands where the confirm byte 0xD0 belongs, so the chip itself sets both 0x20 and 0x10.
    par_write_byte(adapter(), 0x40000, 0x00);
    start_capture();
    EXPECT_EQ(par_wait_status(adapter(), 1, 1000, 0x40000), 0xB0);
    EXPECT_EQ(captured(), "Error: Addr 00040000, Status: B0!!\nCmd Sequence error,");

    // A chip that stays busy past the time-out is never ready.
    par_write_byte(adapter(), 0, 0x50);
    // A complete erase command this time. It is still running when the short time-out of 100 is
    // over.
    par_write_byte(adapter(), 0x40000, 0x20);
    par_write_byte(adapter(), 0x40000, 0xD0);
    int busy = par_wait_status(adapter(), 0, 100, 0x40000);
    EXPECT_NE(busy, 0);
    EXPECT_TRUE(busy & PAR_STATUS_TIMEOUT);
}

TEST_F(ParallelDriver, SuspendedEraseIsResumedAndWaitedFor) {
    load_chip();
    std::fill(mem().begin() + 0x40000, mem().begin() + 0x60000, 0x00);
    par_write_byte(adapter(), 0x40000, 0x20);
    par_write_byte(adapter(), 0x40000, 0xD0);
    par_write_byte(adapter(), 0x40000, 0xB0);  // suspend
    start_capture();
    // Reports the suspended status, resumes the erase and waits for it, hence the much larger
    // time-out. The 0 is the status after the resumed erase, not the C0 in the message.
    EXPECT_EQ(par_settle(adapter(), flash(), 5000000, 0x40000), 0);
    EXPECT_EQ(captured(), "Error: Addr 00040000, Status: C0!!\nErase suspending,");
    EXPECT_FALSE(chip().suspended);
    EXPECT_EQ(chip().op, sim::ParallelChip::Op::none);  // the erase ran to its end
    EXPECT_EQ(stats().protocol_errors, 0u);
}

TEST_F(ParallelDriver, AnErrorStatusFailsTheWriteAndTheErase) {
    load_chip(kChip4M, R"({"stuck_bits": [{"address": "0x100", "mask": "0x01"}], "erase_fail": ["0x60000"]})");
    std::vector<uint8_t> zeros(32, 0x00);
    start_capture();
    EXPECT_EQ(adapter()->ops.op_write(adapter(), flash(), 0x100, zeros.data(), 32), -1);
    EXPECT_EQ(captured(), "Error: Addr 00000100, Status: 90!!\nProgram error,");
    // The next write starts from a clean status.
    EXPECT_EQ(adapter()->ops.op_write(adapter(), flash(), 0x200, zeros.data(), 32), 0);

    EXPECT_EQ(stats().protocol_errors, 0u);

    EXPECT_EQ(adapter()->ops.op_erase(adapter(), flash(), flash()->erases, 0x400000), -1);  // past the end
    EXPECT_EQ(adapter()->ops.op_erase(adapter(), flash(), flash()->erases, 0x60000), -1);   // never finishes
}

TEST_F(ParallelDriver, SelectChip) {
    load_chip();
    record();
    par_select_chip(adapter(), 4);  // no such chip select
    EXPECT_TRUE(log_.empty());

    par_select_chip(adapter(), flash()->chip_select);
    ASSERT_EQ(log_.size(), 2u);
    EXPECT_EQ(log_[0].address, BAR0 + PAR_CS_CONFIG_STAGE);
    EXPECT_EQ(log_[0].value, 0x0F12u);
    EXPECT_EQ(log_[1].address, BAR0 + PAR_CS_CONFIG);
    EXPECT_EQ(log_[1].value, 0x0F13u);
}

TEST_F(ParallelDriver, LockAndUnlockARange) {
    load_chip();
    start_capture();
    EXPECT_EQ(adapter()->ops.op_protect(adapter(), flash(), 0x20000, 0x30000), 0);  // blocks 1 and 2
    EXPECT_EQ(captured(), "Lock block 00020000\n!!");
    std::vector<bool> expected(32, false);
    expected[1] = expected[2] = true;
    EXPECT_EQ(chip().locked, expected);

    start_capture();
    par_select_chip(adapter(), flash()->chip_select);
    EXPECT_EQ(par_lock_range(adapter(), flash(), 0x20000, 0x30000, 0), 0);
    EXPECT_EQ(captured(), "Unlock block 00020000!!\n");
    EXPECT_EQ(chip().locked, std::vector<bool>(32, false));

    // A range past the end of the chip stops at its last block.
    EXPECT_EQ(adapter()->ops.op_protect(adapter(), flash(), 0x3E0000, 0x40000), 0);
    expected.assign(32, false);
    expected[31] = true;
    EXPECT_EQ(chip().locked, expected);
    EXPECT_EQ(chip().mode, sim::ParallelChip::Mode::array);
    EXPECT_EQ(stats().protocol_errors, 0u);
}

TEST_F(ParallelDriver, LockedBlocksAreUnlockedAndTheCommandRepeated) {
    load_chip(R"({"cs": 3, "id": "8916", "contents": "p.bin", "locked": true})");
    std::fill(mem().begin() + 0x40000, mem().begin() + 0x60000, 0x00);
    start_capture();
    EXPECT_EQ(adapter()->ops.op_erase(adapter(), flash(), flash()->erases, 0x40010), 0);
    EXPECT_EQ(captured(), "Error: Addr 00040000, Status: A2!!\nErase error,Block locked,Unlock block 00040000!!\n");
    EXPECT_TRUE(std::all_of(mem().begin() + 0x40000, mem().begin() + 0x60000, [](uint8_t b) { return b == 0xFF; }));
    EXPECT_FALSE(chip().locked[2]);
    EXPECT_EQ(stats().block_erases, 1u);

    std::vector<uint8_t> data(32, 0x5A);
    start_capture();
    EXPECT_EQ(adapter()->ops.op_write(adapter(), flash(), 0x20000, data.data(), 32), 0);
    EXPECT_EQ(captured(),
              "Error: Addr 00020000, Status: 92!!\nProgram error,Block locked,Unlock block 00020000!!\n");
    EXPECT_TRUE(std::equal(data.begin(), data.end(), mem().begin() + 0x20000));
    EXPECT_EQ(stats().program_commands, 1u);
    EXPECT_EQ(chip().mode, sim::ParallelChip::Mode::array);
    EXPECT_EQ(stats().protocol_errors, 0u);
}

TEST_F(ParallelDriver, ResetSequence) {
    load_chip();
    flat_write32(BAR0 + 0x20104, 0x0000000F);
    EXPECT_EQ(par_reset(BAR0, 0), 0);
    EXPECT_EQ(flat_read32(BAR0 + 0x20104), 0x0000000Du);

    start_capture();
    EXPECT_EQ(adapter()->ops.op_reset(adapter()), 0);
    EXPECT_EQ(captured(), "");  // the heartbeat moves
    EXPECT_EQ(flat_read32(BAR0 + 0x20104), 0x00000002u);
    EXPECT_EQ(flat_read32(BAR0 + 0xF1400), 0x00000000u);

    // A device that never comes out of reset is given up on.
    sim::parallel_bus(0)->hold_reset(true);
    EXPECT_EQ(adapter()->ops.op_reset(adapter()), -1);
}

}  // namespace
