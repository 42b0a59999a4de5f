// "-bkup" end to end: the option ROM or a raw range of the emulated flash
// into a file, and every refusal.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cli/cli_harness.h"

namespace {

using nlohmann::json;

// Expected outputs in these tests are built on this text and compared whole, so a change of one
// character in the banner fails them all, refusals included.
const std::string kStart = "\r\nksflash v1.0.0.2461\n\nTurn off CPU access\n";
// In hexadecimal this is 100000, the form in which the range refusal prints it.
constexpr uint32_t kChipSize = 1048576;

// The block of an adapter at device 0, function 0 of the bus.
std::string adapter_block(const std::string& device, const std::string& devfn, const std::string& bus) {
    return "----------------------- Adapter 0 Info --------------------------\n"
           "DevId:        " + device + " DevFunc:        " + devfn + " Bus:            " + bus +
           " \n"
           "ClassCode:    0104 RevId:          10 Ver:            00 \n"
           "FlashCount      01 SubVer:         00 \n"
           "Location:  " + bus + ":00.0 \n"
           "-----------------------------------------------------------------\n";
}
const std::string kDefaultBlock = adapter_block("5D07", "00", "02");

// Each progress line ends in a carriage return alone, so the lines follow one another without a
// newline. With first 0x100, count 2 and step 0x200 the addresses are 00000100 and 00000300.
std::string reading_lines(uint32_t first, uint32_t count, uint32_t step) {
    std::string out;
    char line[64];
    for (uint32_t i = 0; i < count; ++i) {
        std::snprintf(line, sizeof line, "Reading >> addr = %8.8X...\r", first + i * step);
        out += line;
    }
    return out;
}

// Flash contents whose every byte differs from its neighbours, so a copy
// from a wrong address or of a wrong length shows.
std::string chip_pattern() {
    std::string bytes(kChipSize, '\0');
    // Neighbours differ by 7, or by 8 where i crosses a 256-byte boundary. The shifted term keeps
    // one 256-byte page from equalling the next: offset 0 holds 0x00, offset 0x100 holds 0x01.
    for (uint32_t i = 0; i < kChipSize; ++i) bytes[i] = (char)(i * 7 + (i >> 8));
    return bytes;
}

// The defaults make a valid ROM, and a case spoils or changes single fields. The cases fill the
// fields by position, so their order must stay.
struct Rom {
    // Counted in 512-byte units: 0x40 gives 32768 bytes.
    uint8_t length_units = 0x40;  // byte 2
    // Same units. Zero leaves byte 2 in charge; 0x80 gives 65536 bytes whatever byte 2 says.
    uint8_t long_length = 0;      // byte 0x34
    bool pcir = true;
    uint16_t vendor = 0x1E5A;
    bool signature = true;
};

// Writes the ROM header and its PCI data structure at 0x80 over the pattern.
void place_rom(std::string& bytes, const Rom& rom) {
    // Without the signature the pattern's own 0x00 and 0x07 stay in the first two bytes, which is
    // no ROM mark.
    if (rom.signature) {
        bytes[0] = '\x55';
        bytes[1] = '\xAA';
    }
    bytes[2] = (char)rom.length_units;
    // Bytes 0x18 and 0x19 form a little-endian pointer, here 0x0080, to the data structure written
    // below.
    bytes[0x18] = '\x80';
    bytes[0x19] = 0;
    // Written even when zero: the pattern leaves 0x6C here, which would otherwise count as a
    // length and override byte 2.
    bytes[0x34] = (char)rom.long_length;
    bytes.replace(0x80, 4, rom.pcir ? "PCIR" : "RICP");
    // Low byte first, so 0x1E5A is stored as 5A 1E.
    bytes[0x84] = (char)(rom.vendor & 0xFF);
    bytes[0x85] = (char)(rom.vendor >> 8);
}

// A test shapes contents_ first, then calls run(), which writes it out as the emulated chip,
// starts the program and checks that the flash came through unchanged. The same contents_ then
// supplies the bytes expected in the backup file.
class BackupCommand : public ::testing::Test {
protected:
    void SetUp() override { contents_ = chip_pattern(); }

    // One 5D07 adapter with the 1 MiB chip; more adapters when asked.
    cli::Result run(const std::vector<std::string>& args, const std::string& input = "", bool second = false,
                    bool dos_too = true) {
        // Written anew for each run, so a loop that changes contents_ between runs gets the new
        // image.
        cli::write_file(dir_ / "a.bin", contents_);
        // The outermost braces make an array of one adapter object, which the push_back below
        // relies on.
        json adapters = {{{"device_id", "5D07"}, {"flash", {{"jedec", "C22014"}, {"contents", "a.bin"}}}}};
        if (second) {
            // The image b.bin is not written here; a test that reads from this adapter has to
            // create it first.
            adapters.push_back({{"device_id", "5D10"}, {"index_mode", "plain"},
                                {"flash", {{"jedec", "1F4401"}, {"contents", "b.bin"}}}});
        }
        auto machine = cli::write_machine(dir_.path(), {{"adapters", adapters}});
        cli::EnvOverrides env = {{"KSFLASH_MACHINE", machine.string()},
                                 {"KSFLASH_SIM_STATS", (dir_ / "stats.json").string()}};
        auto r = dos_too ? cli::run(KSFLASH_BIN, args, env, input, dir_.path())
                         : cli::run_one(KSFLASH_BIN, args, env, input, dir_.path());
        auto stats = json::parse(cli::read_file(dir_ / "stats.json"));
        // Checked on refused runs too, and for both adapters when there are two.
        for (const auto& a : stats["adapters"]) EXPECT_EQ(a["protocol_errors"], 0);
        EXPECT_EQ(cli::read_file(dir_ / "a.bin"), contents_) << "a backup never writes the flash";
        return r;
    }
    std::string flash_range(uint32_t first, uint32_t length) const { return contents_.substr(first, length); }
    bool exists(const std::string& name) const { return std::filesystem::exists(dir_ / name); }

    cli::TempDir dir_;
    std::string contents_;
};

TEST_F(BackupCommand, OptionRomLengthFromItsHeader) {
    struct Case {
        const char* what;
        Rom rom;
        uint32_t length;
    };
    // Lengths are units times 512: 0x40 gives 32768, 0x80 gives 65536 and 0x01 gives 512. The
    // third case has no PCIR mark and is accepted on the vendor identifier alone.
    const Case cases[] = {
        {"byte 2 alone", {0x40, 0, true, 0x1E5A, true}, 32768},
        {"byte 0x34 wins over byte 2", {0x40, 0x80, true, 0x1E5A, true}, 65536},
        {"our vendor identifier instead of PCIR", {0x40, 0, false, 0x1E5A, true}, 32768},
        {"a length below one piece", {0x01, 0, true, 0x1E5A, true}, 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts from a clean pattern, so nothing of the previous case's header remains.
        contents_ = chip_pattern();
        place_rom(contents_, c.rom);
        auto r = run({"-bkup", "-name", "rom.bin"});
        EXPECT_EQ(r.status, 0);
        // One progress line per 512-byte piece: 64 lines for 32768 bytes, a single one for 512.
        EXPECT_EQ(r.out, kStart + kDefaultBlock + "Found valid image!! size " + std::to_string(c.length) +
                             " bytes\n" + reading_lines(0, c.length / 512, 512) + "\ncomplete!!\n");
        EXPECT_EQ(cli::read_file(dir_ / "rom.bin"), flash_range(0, c.length));
    }
}

TEST_F(BackupCommand, NoValidRomIsRefusedWithoutAFile) {
    // Each case is refused for one reason. The second must spoil both mark and vendor, since
    // either one is enough for acceptance; the third has zero in both length bytes.
    const Rom cases[] = {
        {0x40, 0, true, 0x1E5A, false},  // no 0x55 0xAA
        {0x40, 0, false, 0x1E5B, true},  // neither PCIR nor the first vendor identifier
        {0x00, 0, true, 0x1E5A, true},   // a ROM of no length
    };
    for (const Rom& rom : cases) {
        contents_ = chip_pattern();
        place_rom(contents_, rom);
        auto r = run({"-bkup", "-name", "rom.bin"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kStart + kDefaultBlock + "No valid image exist on specified adapter!!\n");
        EXPECT_FALSE(exists("rom.bin"));
    }
}

TEST_F(BackupCommand, RawRangeIsRoundedUpToWholePieces) {
    struct Case {
        const char* length;
        // The file length is pieces times piece, which can exceed the length asked for.
        uint32_t pieces, piece, file_length;
    };
    // Lengths are hexadecimal. A request of up to 0x200 bytes is one piece of its own size, so 100
    // stays 0x100; 300 needs two pieces of 0x200 and yields 0x400 bytes.
    for (Case c : {Case{"100", 1, 0x100, 0x100}, Case{"300", 2, 0x200, 0x400}, Case{"200", 1, 0x200, 0x200}}) {
        SCOPED_TRACE(c.length);
        auto r = run({"-bkup", "-raw", "-did", "5d07", "-off", "100", "-len", c.length, "-name", "raw.bin"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, kStart + kDefaultBlock + reading_lines(0x100, c.pieces, c.piece) + "\ncomplete!!\n");
        EXPECT_EQ(cli::read_file(dir_ / "raw.bin"), flash_range(0x100, c.file_length));
    }
}

// Every refusal says why and fails the run: a script must not take a
// backup that was never made for one.
TEST_F(BackupCommand, RefusalsBeforeTheAdapter) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    // A missing argument ends with status 2, and a length of 0 counts as missing. The identifier
    // 15d07 must not match 5D07, as it would if it were cut to 16 bits.
    const Case cases[] = {
        {{"-bkup", "-aid", "2"}, 1, "Adapter Id must below 2!!\n"},
        {{"-bkup", "-raw", "-len", "100"}, 2, "-did is required for raw file!!\n"},
        {{"-bkup", "-raw", "-did", "5d07"}, 2, "-len is required for raw file!!\n"},
        {{"-bkup", "-raw", "-did", "5d07", "-len", "0"}, 2, "-len is required for raw file!!\n"},
        {{"-bkup", "-did", "5d08"}, 1, "No adapter found!!\n"},
        {{"-bkup", "-did", "15d07"}, 1, "No adapter found!!\n"},
        // An index beyond the table names no adapter.
        {{"-bkup", "-aid", "1", "-name", "x.bin"}, 1, "Adapter 1 is not exist!!\n"},
        {{"-bkup", "-aid", "-1", "-name", "x.bin"}, 1, "Adapter -1 is not exist!!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        auto r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        // No adapter block is expected, which shows that the refusal came before the adapter was
        // reported.
        EXPECT_EQ(r.out, kStart + c.out);
        EXPECT_FALSE(exists("x.bin"));
    }
}

TEST_F(BackupCommand, TwoAdaptersNeedADeviceIdentifierThatOnlyOneHas) {
    // An identifier of 0 counts as none given.
    auto refused = run({"-bkup", "-raw", "-did", "0", "-len", "100", "-name", "x.bin"}, "", true);
    EXPECT_EQ(refused.out, kStart + "-did is required for raw file!!\n");
    refused = run({"-bkup", "-name", "x.bin"}, "", true);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, kStart + "This action is not allowed while there are more than 1 adapter plugged!!\n");
    EXPECT_FALSE(exists("x.bin"));

    // A uniform fill, unlike the first chip's pattern, so bytes taken from the wrong adapter would
    // show.
    cli::write_file(dir_ / "b.bin", std::string(524288, '\x5A'));
    auto taken = run({"-bkup", "-raw", "-did", "5D10", "-len", "10", "-name", "x.bin"}, "", true);
    EXPECT_EQ(taken.status, 0);
    // The second adapter reports bus 03. With no -off the copy starts at 0, and length 10 is
    // hexadecimal, 16 bytes.
    EXPECT_EQ(taken.out, kStart + adapter_block("5D10", "00", "03") + reading_lines(0, 1, 0x10) +
                             "\ncomplete!!\n");
    EXPECT_EQ(cli::read_file(dir_ / "x.bin"), std::string(16, '\x5A'));
}

TEST_F(BackupCommand, NameTypedAtThePrompt) {
    struct Case {
        std::string input;
        std::string file;
    };
    // A typed name is cut to its first 127 characters and the backup still succeeds, unlike an
    // overlong -name, which is refused.
    const std::string long_word(200, 'n');
    for (const Case& c : {Case{"typed.bin\n", "typed.bin"}, Case{long_word + "\n", long_word.substr(0, 127)}}) {
        auto r = run({"-bkup", "-raw", "-did", "5d07", "-len", "10"}, c.input);
        EXPECT_EQ(r.status, 0);
        // The prompt ends without a newline, so the first progress line follows it directly.
        EXPECT_EQ(r.out, kStart + kDefaultBlock + "Please input file name for backup:" + reading_lines(0, 1, 0x10) +
                             "\ncomplete!!\n");
        EXPECT_EQ(cli::read_file(dir_ / c.file), flash_range(0, 16)) << c.file;
    }
}

TEST_F(BackupCommand, FileThatCannotBeCreated) {
    // A directory under the requested name provokes the "not a regular file" refusal. The folder
    // "none" is deliberately never created.
    std::filesystem::create_directory(dir_ / "taken");
    std::filesystem::create_directory(dir_ / "sub");
    // One character more than the 127 a name can hold.
    const std::string too_long(128, 'n');
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string out;
    };
    const Case cases[] = {
        {{"-name", "taken"}, "", kDefaultBlock + "taken is not a regular file!!\n"},
        {{"-name", "none/x.bin"}, "", kDefaultBlock + "File none/x.bin could not be created!!\n"},
        // A name longer than the name buffer is refused before anything is read.
        {{"-name", too_long}, "", "File " + too_long + " could not be created!!\n"},
        // End of input at the prompt leaves no name.
        {{}, "", kDefaultBlock + "Please input file name for backup:File  could not be created!!\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-bkup", "-raw", "-did", "5d07", "-len", "10"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // A DOS command line holds 126 characters: the long name is Linux's alone.
        auto r = run(args, c.input, false, c.args.empty() || c.args[1] != too_long);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kStart + c.out);
    }
    // A name with its folder lands in that folder.
    auto r = run({"-bkup", "-raw", "-did", "5d07", "-len", "10", "-name", "sub/x.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(cli::read_file(dir_ / "sub" / "x.bin"), flash_range(0, 16));
}

TEST_F(BackupCommand, RangeBeyondTheFlashIsRefused) {
    // The rounded copy of 0x300 bytes at 0xFFD00 would end at 0x100100.
    for (const char* off : {"FFD00", "100000", "FFFFFFFF"}) {
        // FFD00 fails only through rounding, as 0xFFD00 + 0x300 is exactly the flash size.
        // FFFFFFFF would wrap in a 32-bit sum to 0x2FF and look in range.
        SCOPED_TRACE(off);
        auto r = run({"-bkup", "-raw", "-did", "5d07", "-off", off, "-len", "300", "-name", "x.bin"});
        EXPECT_EQ(r.status, 1);
        char line[96];
        std::snprintf(line, sizeof line, "Backup range %s + 300 is beyond the flash size 100000!!\n", off);
        EXPECT_EQ(r.out, kStart + kDefaultBlock + line);
        EXPECT_FALSE(exists("x.bin"));
    }
    // The accepted counterpart: 0x300 is rounded to 0x400, and 0xFFC00 + 0x400 ends exactly at the
    // flash end, 0x100000.
    run({"-bkup", "-raw", "-did", "5d07", "-off", "FFC00", "-len", "300", "-name", "x.bin"});
    EXPECT_EQ(cli::read_file(dir_ / "x.bin"), flash_range(0xFFC00, 0x400));
}

}  // namespace
