// A family-3 adapter with parallel flash, end to end through ksflash-lab:
// listed, written at an offset and verified, protected, erased, reset, and
// a chip that reports a program error never ends in a success line.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "cli/cli_harness.h"

namespace {

using nlohmann::json;

const std::string kLabBanner = "\r\nksflash-lab v1.0.0.2461\n\n";
const std::string kAdapterBlock =
    "----------------------- Adapter 0 Info --------------------------\n"
    "DevId:        3C21 DevFunc:        00 Bus:            02 \n"
    "ClassCode:    0104 RevId:          10 Ver:            00 \n"
    "FlashCount      01 SubVer:         00 \n"
    "Location:  02:00.0 \n"
    "-----------------------------------------------------------------\n";
constexpr size_t kChipSize = 0x400000;

// A test writes the machine file with machine(), runs the program through lab(), then looks at
// what the run left: stats() reads the simulator's counters and chip() the flash contents. Both
// read files in dir, so stats() is of use only after a run, while p.bin may be filled beforehand
// to choose the chip's old contents.
class ParallelCli : public ::testing::Test {
protected:
    // One family-3 adapter with a 4 MiB chip at the boot chip select.
    std::string machine(json chip_extra = json::object(), json faults = json::object()) {
        json chip = {{"cs", 3}, {"id", "8916"}, {"contents", "p.bin"}};
        // Keys in chip_extra replace or join the defaults, so a test names just what differs, such
        // as locked or a decode window.
        chip.update(chip_extra);
        json adapter = {{"device_id", "3C21"}, {"interface", "parallel"}, {"faults", faults}, {"parallel", {chip}}};
        return cli::write_machine(dir.path(), {{"adapters", {adapter}}}).string();
    }
    cli::Result lab(const std::vector<std::string>& args, const std::string& machine_file, const std::string& keys = "") {
        return cli::run(KSFLASH_LAB_BIN, args,
                        {{"KSFLASH_MACHINE", machine_file}, {"KSFLASH_SIM_STATS", (dir / "stats.json").string()}},
                        keys, dir.path());
    }
    json stats() { return json::parse(cli::read_file(dir / "stats.json"))["adapters"][0]; }
    std::string chip() { return cli::read_file(dir / "p.bin"); }
    // 300 bytes that are no repeated pattern; byte 228 is 0xFF, which an
    // erased block already holds.
    std::string image() {
        std::string bytes(300, '\0');
        // Modulo 256 this meets 0xFF at 228 * 37 + 11 = 8447 = 32 * 256 + 255, and not again
        // before byte 484, past the end.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = (char)(i * 37 + 11);
        cli::write_file(dir / "raw.bin", bytes);
        return bytes;
    }
    // The offset is hexadecimal: 40000 is 0x40000, the start of the third 0x20000-byte block.
    const std::vector<std::string> kWrite = {"raw.bin", "-forcedid", "3C21", "-raw", "-cs", "3", "-off", "40000"};

    cli::TempDir dir;
};

TEST_F(ParallelCli, ListShowsTheBootChipSelectAndItsDecodeAddress) {
    // The window ends at 4 GiB and the 4 MiB chip sits at its top: 0xFF000000 + 0x1000000 -
    // 0x400000 = 0xFFC00000.
    auto r = lab({"-l"}, machine({{"decode_base", "0xFF000000"}, {"decode_size", "0x1000000"}}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kLabBanner + kAdapterBlock +
                         "------------------------- Flash 0 Info --------------------------\n"
                         "Chip Sel:            3 ID:           00008916 Sector Size:    131072 Bytes\n"
                         "DecodeAddr:   FFC00000 DeviceBase:   00000000 Size:          4194304 Bytes\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(ParallelCli, RawFileAtAnOffsetIsWrittenAndVerified) {
    std::string bytes = image();
    auto r = lab(kWrite, machine(), "y");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The progress line names the start of the last piece: pieces of 128 bytes begin at 40000,
    // 40080 and 40100.
    EXPECT_EQ(r.out, kLabBanner + kAdapterBlock +
                         "raw.bin >> /dev_3C21/00040000..\n"
                         "Press \"Y\" to start, other to skip..\n"
                         "Erasing...\n"
                         "       Write at 40100\rVerify\r"
                         "Bravo!! Erase Successful!!\n"
                         "Data is flashed perfectly!!\n"
                         "\nBIOS flashed successful!!\n");
    std::string flash = chip();
    ASSERT_EQ(flash.size(), kChipSize);
    EXPECT_EQ(flash.substr(0x40000, bytes.size()), bytes);
    auto erased = [](char b) { return b == '\xFF'; };
    EXPECT_TRUE(std::all_of(flash.begin(), flash.begin() + 0x40000, erased));
    EXPECT_TRUE(std::all_of(flash.begin() + 0x40000 + (long)bytes.size(), flash.end(), erased));
    json s = stats();
    // The block is erased already: the file needs no erase.
    EXPECT_EQ(s["block_erases"], 0);
    // 128, 128 and 44 bytes, each in 32-byte lines; the 0xFF byte splits its line.
    EXPECT_EQ(s["program_commands"], 11);
    EXPECT_EQ(s["bytes_programmed"], 299);
    EXPECT_EQ(s["protocol_errors"], 0);
}

TEST_F(ParallelCli, LockedChipIsUnlockedBlockByBlockAndProtectedAfterwards) {
    std::string bytes = image();
    std::vector<std::string> args = kWrite;
    args.push_back("-p");
    auto r = lab(args, machine({{"locked", true}}), "y");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The first attempt to program meets the lock; the block is then unlocked and the write goes
    // on. All 300 bytes lie in the block at 0x40000, so one unlock and one lock line are enough.
    EXPECT_EQ(r.out, kLabBanner + kAdapterBlock +
                         "raw.bin >> /dev_3C21/00040000..\n"
                         "Press \"Y\" to start, other to skip..\n"
                         "Erasing...\n"
                         "Error: Addr 00040000, Status: 92!!\nProgram error,Block locked,Unlock block 00040000!!\n"
                         "       Write at 40100\rVerify\r"
                         "Bravo!! Erase Successful!!\n"
                         "Protecting....!!Lock block 00040000\n!!ok!!\n"
                         "Data is flashed perfectly!!\n"
                         "\nBIOS flashed successful!!\n");
    EXPECT_EQ(chip().substr(0x40000, bytes.size()), bytes);
    EXPECT_EQ(stats()["protocol_errors"], 0);
}

TEST_F(ParallelCli, ProgramErrorFailsTheFlashCommand) {
    image();
    // The byte at 0x40081 is number 129 of the file, (129 * 37 + 11) % 256 = 0xB0, whose bit 0 has
    // to go from 1 to 0. The stuck bit prevents that; a file byte with that bit set would not show
    // the fault.
    auto r = lab(kWrite, machine(json::object(), {{"stuck_bits", {{{"address", "0x40081"}, {"mask", "0x01"}}}}}), "y");
    EXPECT_EQ(r.status, 1);
    // Status 90 lacks the 02 of the locked-block case, and no unlock follows. The address is that
    // of the piece at 0x40080, not of the bad byte.
    EXPECT_NE(r.out.find("Erasing...\nError: Addr 00040080, Status: 90!!\nProgram error,Write failed at 40080\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("successful"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("perfectly"), std::string::npos) << r.out;
}

TEST_F(ParallelCli, EraseCommandErasesEveryBlockFromTheTop) {
    std::string file = machine();
    // Zeros make the erase visible, since each byte has to change. They must be in place before
    // the run starts.
    cli::write_file(dir / "p.bin", std::string(kChipSize, '\0'));
    // With -y no key has to be sent, though the prompt is still printed.
    auto r = lab({"-erase", "-cs", "3", "-y"}, file);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string lines;
    for (int block = 31; block >= 0; --block) {
        char line[32];
        std::snprintf(line, sizeof line, "Erase at %8.8X\n", (unsigned)block * 0x20000);
        lines += line;
    }
    EXPECT_EQ(r.out, kLabBanner + kAdapterBlock + "Press \"Y\" to start, other to skip..\nErasing...\n" + lines);
    EXPECT_EQ(chip(), std::string(kChipSize, '\xFF'));
    json s = stats();
    EXPECT_EQ(s["block_erases"], 32);
    EXPECT_EQ(s["erase_counts"].size(), 32u);
    EXPECT_EQ(s["protocol_errors"], 0);
}

// The parallel driver has no chip-erase command: "-w" erases the chip block
// by block, shows each block, and outside verbose mode says nothing after it.
TEST_F(ParallelCli, WholeChipEraseWithoutAChipEraseCommand) {
    image();
    std::string file = machine();
    cli::write_file(dir / "p.bin", std::string(kChipSize, '\0'));
    std::vector<std::string> args = kWrite;
    args.push_back("-w");
    auto r = lab(args, file, "y");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, kLabBanner + kAdapterBlock +
                         "\nWarning!! Whole Chip erase will erase autoload!\n"
                         "raw.bin >> /dev_3C21/00040000..\n"
                         "Press \"Y\" to start, other to skip..\n"
                         "Erasing the Whole SPI Chip...Please Wait\n" +
                         cli::erase_lines(0, kChipSize, 0x20000));
    EXPECT_EQ(chip(), std::string(kChipSize, '\xFF'));
    json s = stats();
    EXPECT_EQ(s["block_erases"], 32);
    // raw.bin is named and exists, yet with -w none of it reaches the chip.
    EXPECT_EQ(s["bytes_programmed"], 0);
    EXPECT_EQ(s["protocol_errors"], 0);
}

TEST_F(ParallelCli, ResetRunsBeforeTheChipIsIdentified) {
    auto r = lab({"-reset", "-l"}, machine());
    EXPECT_EQ(r.status, 0);
    // rfind with position 0 succeeds only for a match at the very start, so the reset line must
    // come ahead of the adapter block.
    ASSERT_EQ(r.out.rfind(kLabBanner + "reset target device!!\n" + kAdapterBlock, 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Chip Sel:            3 ID:           00008916"), std::string::npos);
    // The reset sequence reads the heartbeat half a million times.
    EXPECT_GT(stats()["register_reads"].get<int>(), 500000);
}

}  // namespace
