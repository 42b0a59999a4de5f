// The flash command without "-newImg", as a technician runs it: a raw file or
// an option ROM written at its offset, the erase modes, the refusals, and
// the choice of adapters. Each case checks the console text, the status, the
// bytes of the emulated flash and that the driver kept to the chip protocol.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/cli_harness.h"

namespace {

using nlohmann::json;

constexpr uint32_t kChipSize = 0x100000;  // the default adapter's C22014
constexpr char kErasedByte = '\xFF';
constexpr char kOldByte = '\x00';  // what the flash holds before a run

const std::string kStart = "\nksflash v1.0.0.2461\n\n";  // the leading "\r" goes with the progress lines
const std::string kProbe = "Turn off CPU access\n";
const std::string kPrompt = "Press \"Y\" to start, other to skip..\n";
const std::string kFailed = "\nFlash Failed!!\n";

std::string adapter_block(int index, const std::string& bus) {
    return "----------------------- Adapter " + std::to_string(index) +
           " Info --------------------------\n"
           "DevId:        5D07 DevFunc:        00 Bus:            " + bus +
           " \n"
           "ClassCode:    0104 RevId:          10 Ver:            00 \n"
           "FlashCount      01 SubVer:         00 \n"
           "Location:  " + bus + ":00.0 \n"
           "-----------------------------------------------------------------\n";
}

std::string target_line(const std::string& file, const std::string& offset) {
    return file + " >> /dev_5D07/" + offset + "..\n";
}

const std::string kWritten = "Erasing...\nBravo!! Erase Successful!!\nData is flashed perfectly!!\n";
const std::string kAutoloadDone = "\nAUTOLOAD flashed successful!!\n";
const std::string kBiosDone = "\nBIOS flashed successful!!\n";

std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 7 + seed + (i >> 8)) & 0xFF);
    return s;
}

// One emulated PC in a fresh folder; a table case makes one of its own.
class Bench {
public:
    // An adapter of device 5D07 with the default chip, its contents file
    // filled with kOldByte so that every erase shows.
    json adapter(const std::string& contents, json faults = json::object(), char fill = kOldByte) {
        cli::write_file(dir_ / contents, std::string(kChipSize, fill));
        json a = {{"device_id", "5D07"}, {"flash", {{"jedec", "C22014"}, {"contents", contents}}}};
        if (!faults.empty()) a["faults"] = faults;
        return a;
    }
    void use_machine(json adapters) { machine_ = cli::write_machine(dir_.path(), {{"adapters", adapters}}); }

    cli::Result run(const std::vector<std::string>& args, const std::string& keys = "") {
        if (machine_.empty()) use_machine(json::array({adapter("flash0.bin")}));
        auto r = cli::run(KSFLASH_BIN, args,
                          {{"KSFLASH_MACHINE", machine_.string()}, {"KSFLASH_SIM_STATS", (dir_ / "stats.json").string()}},
                          keys, dir_.path());
        raw_out_ = r.out;
        r.out = cli::without_progress(r.out);
        return r;
    }
    // The last run's console text with its progress lines.
    const std::string& raw_out() const { return raw_out_; }

    std::string flash(int i = 0) { return cli::read_file(dir_ / ("flash" + std::to_string(i) + ".bin")); }
    std::string file(const std::string& name, const std::string& bytes) {
        cli::write_file(dir_ / name, bytes);
        return name;
    }
    std::string old_flash_with(uint32_t at, const std::string& bytes, char fill = kOldByte) {
        std::string expected(kChipSize, fill);
        expected.replace(at, bytes.size(), bytes);
        return expected;
    }

    json stats() { return json::parse(cli::read_file(dir_ / "stats.json")); }
    void expect_no_protocol_errors() {
        const json all = stats();
        ASSERT_TRUE(all.contains("adapters"));
        for (const json& a : all["adapters"]) EXPECT_EQ(a["protocol_errors"], 0);
    }

    const std::filesystem::path& dir() const { return dir_.path(); }

private:
    cli::TempDir dir_;
    std::filesystem::path machine_;
    std::string raw_out_;
};

using cli::random_bytes;

TEST(SingleFileWrite, RawFileLandsAtItsOffsetAndOnlyThere) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string keys;
        uint32_t length;
        uint32_t address;
        std::string shown_offset;
        std::string tail;  // after the erase and write lines
    };
    const Case cases[] = {
        {"offset 0 holds the autoload", {}, "y", 0x2000, 0, "00000000", kAutoloadDone},
        {"-off 8000", {"-off", "8000"}, "Y", 0x2000, 0x8000, "00008000", kBiosDone},
        {"-off with a 0x prefix", {"-off", "0x8000"}, "y", 0x1000, 0x8000, "00008000", kBiosDone},
        {"-off FFFF0000 is 64 KB below the end", {"-off", "FFFF0000"}, "y", 0x10000, 0xF0000, "000F0000", kBiosDone},
        {"a file that ends at the end of the flash", {"-off", "FF000"}, "y", 0x1000, 0xFF000, "000FF000", kBiosDone},
        {"-y reads no key", {"-y", "-off", "8000"}, "", 0x1000, 0x8000, "00008000", kBiosDone},
        {"an offset is read up to its first non-digit", {"-off", "8000h"}, "y", 0x1000, 0x8000, "00008000", kBiosDone},
        {"an offset with leading blanks", {"-off", "  8000"}, "y", 0x1000, 0x8000, "00008000", kBiosDone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        const std::string data = pattern(c.length, c.address >> 12);
        std::vector<std::string> args{b.file("raw.bin", data), "-forcedid", "5D07", "-raw"};
        args.insert(args.end(), c.options.begin(), c.options.end());

        auto r = b.run(args, c.keys);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, kStart + kProbe + adapter_block(0, "02") + target_line("raw.bin", c.shown_offset) + kPrompt +
                             kWritten + c.tail);
        EXPECT_TRUE(b.flash() == b.old_flash_with(c.address, data)) << "flash bytes differ";
        b.expect_no_protocol_errors();
    }
}


// A sector is erased only when the file needs it, and after an erase the
// file's 0xFF bytes are already right: no program command carries them,
// wherever they stand; every other byte is programmed, and the chip ends
// equal to the file.
TEST(SingleFileWrite, ErasedBytesOfTheFileAreNotProgrammed) {
    std::string base = pattern(0x2000, 3);
    for (char& c : base) c = char(c & 0x7F);  // no 0xFF of its own
    auto erased_at = [&](size_t at, size_t n) { return std::string(base).replace(at, n, n, kErasedByte); };
    const struct Case {
        const char* name;
        std::string data;
    } cases[] = {
        {"0xFF at the start", erased_at(0, 0x100)},
        {"0xFF at the end", erased_at(0x1F00, 0x100)},
        {"0xFF across the sector border", erased_at(0xF80, 0x100)},
        {"one 0xFF between others", erased_at(0x777, 1)},
        {"a file that is half 0xFF", erased_at(0x1000, 0x1000)},
    };
    for (const Case& c : cases) {
        for (char before : {kErasedByte, kOldByte}) {
            SCOPED_TRACE(std::string(c.name) + (before == kErasedByte ? " into erased flash" : " over old bytes"));
            Bench b;
            b.use_machine(json::array({b.adapter("flash0.bin", json::object(), before)}));
            auto r = b.run({b.file("raw.bin", c.data), "-forcedid", "5D07", "-raw", "-off", "8000", "-y"});
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, kStart + kProbe + adapter_block(0, "02") + target_line("raw.bin", "00008000") + kPrompt +
                                 kWritten + kBiosDone);
            EXPECT_TRUE(b.flash() == b.old_flash_with(0x8000, c.data, before)) << "flash bytes differ";
            const json s = b.stats()["adapters"][0];
            EXPECT_EQ(s["bytes_programmed"], std::count_if(c.data.begin(), c.data.end(), [](char x) { return x != kErasedByte; }));
            EXPECT_EQ(s["sector_erases"], before == kErasedByte ? 0 : 2);
            b.expect_no_protocol_errors();
        }
    }
}

// Progress as a technician sees it: on a chip of 64 KiB units, a line every
// 4 KiB and one for the last transfer unit of each unit's part of the
// range, for the writing and for the read-back; an erase-only run shows
// each unit it erased, as the erase command does.
TEST(SingleFileWrite, ProgressComesEvery4KiBAndAtTheEndOfEachStep) {
    Bench b;
    cli::write_file(b.dir() / "flash0.bin", std::string(0x200000, kErasedByte));
    b.use_machine(json::array({{{"device_id", "5D07"}, {"flash", {{"jedec", "C22015"}, {"contents", "flash0.bin"}}}}}));
    const std::string data = random_bytes(0x2100, 4);
    const std::vector<std::string> args{b.file("raw.bin", data), "-forcedid", "5D07", "-raw", "-off", "1F800", "-y"};
    const std::string head = "\r" + kStart + kProbe + adapter_block(0, "02") + target_line("raw.bin", "0001F800") + kPrompt;

    auto r = b.run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(b.raw_out(), head +
                               "Erasing...\n"
                               "       Write at 1FFF0\rVerify\r"
                               "       Write at 20FF0\r       Write at 218F0\rVerify\rVerify\r"
                               "Bravo!! Erase Successful!!\nData is flashed perfectly!!\n" +
                               kBiosDone);
    EXPECT_EQ(b.flash().substr(0x1F800, data.size()), data);

    std::vector<std::string> erase_only = args;
    erase_only.push_back("-e");
    r = b.run(erase_only);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(b.raw_out(), head +
                               "Erasing...\nErase at 0001F800\nErase at 00020000\n"
                               "Bravo!! Erase Successful!!\nErase Only. Gotta go now.\n");
    EXPECT_EQ(b.flash().substr(0x1F800, data.size()), std::string(data.size(), kErasedByte));
    b.expect_no_protocol_errors();
}

// A controller that sends one data byte where four were meant, or zeros in
// place of the other three: the run's first four-byte command reads back
// wrong, one line says so, and every later command carries one byte. The
// group is programmed again; where zeros cleared bits, its erase unit is
// erased again (or planned again, when it was programmed in place) and
// written whole from what the program holds of it. Nothing is lost.
TEST(SingleFileWrite, ControllerThatSendsFewerBytesFallsBackToOneAndLosesNothing) {
    const struct Case {
        const char* name;
        json adapter_extra;
        char fill;              // erased, or other bytes: the sector then needs its erase
        std::string line_at;    // where the first four-byte command went
        int erases_of_the_first_sector;
    } cases[] = {
        {"one byte sent, into erased flash", {{"spi_max_program_bytes", 1}}, kErasedByte, "08123", 0},
        {"one byte sent, over other bytes", {{"spi_max_program_bytes", 1}}, '\x5A', "08000", 1},
        {"zeros sent, into erased flash", {{"faults", {{"garbled_program_bytes", true}}}}, kErasedByte, "08123", 1},
        {"zeros sent, over other bytes", {{"faults", {{"garbled_program_bytes", true}}}}, '\x5A', "08000", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        json a = b.adapter("flash0.bin", json::object(), c.fill);
        a.update(c.adapter_extra);
        b.use_machine(json::array({a}));
        const std::string before = b.flash();
        const std::string data = random_bytes(0x1F00, 5);
        auto r = b.run({b.file("raw.bin", data), "-forcedid", "5D07", "-raw", "-off", "8123", "-y"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, kStart + kProbe + adapter_block(0, "02") + target_line("raw.bin", "00008123") + kPrompt +
                             "Erasing...\n4-byte program did not read back at " + c.line_at +
                             ": one byte per command from now on\n"
                             "Bravo!! Erase Successful!!\nData is flashed perfectly!!\n" +
                             kBiosDone);
        std::string expected = before;
        expected.replace(0x8123, data.size(), data);
        EXPECT_TRUE(b.flash() == expected) << "flash bytes differ";
        const json s = b.stats()["adapters"][0];
        const json counts = s["erase_counts"];
        EXPECT_EQ(counts.value("0x8000", 0), c.erases_of_the_first_sector);
        EXPECT_EQ(counts.value("0x9000", 0), c.fill == kErasedByte ? 0 : 1);
        // Every command after the first carries one byte; the first reached
        // the chip with one, or with four of which three were zeros.
        const bool garbled = c.adapter_extra.contains("faults");
        EXPECT_EQ(s["bytes_programmed"].get<int>() - s["program_commands"].get<int>(), garbled ? 3 : 0);
        b.expect_no_protocol_errors();
    }
}

// The same 8 MiB file written again onto the chip that holds it: each unit
// is read once and found in place, and no erase and no program command go
// out; that read is the write's read-back.
TEST(SingleFileWrite, IdenticalRewriteSendsNoEraseAndNoProgram) {
    Bench b;
    std::string data(0x800000, '\0');
    uint32_t x = 5;
    for (char& c : data) c = char((x = x * 1664525u + 1013904223u) >> 24);
    cli::write_file(b.dir() / "chip.bin", data);
    b.use_machine(json::array({{{"device_id", "5D07"}, {"flash", {{"jedec", "C22017"}, {"contents", "chip.bin"}}}}}));
    auto r = b.run({b.file("raw.bin", data), "-forcedid", "5D07", "-raw", "-off", "0", "-y"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.substr(r.out.size() - kWritten.size() - kAutoloadDone.size()), kWritten + kAutoloadDone);
    EXPECT_TRUE(cli::read_file(b.dir() / "chip.bin") == data);
    const json s = b.stats()["adapters"][0];
    EXPECT_EQ(s["sector_erases"], 0);
    EXPECT_EQ(s["block_erases"], 0);
    EXPECT_EQ(s["chip_erases"], 0);
    EXPECT_EQ(s["program_commands"], 0);
    EXPECT_EQ(s["read_commands"], 0x800000 / 4) << "every byte read once";
}

// Refused or declined runs end without touching the flash, and say so in
// their status: 1 for a refusal, 4 for a declined question.
TEST(SingleFileWrite, RefusalsAndDeclinedPromptsWriteNothing) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string keys;
        uint32_t length;
        int status;
        std::string tail;  // after the adapter block
    };
    const Case cases[] = {
        {"one byte past the end", {"-off", "FF000"}, "y", 0x1001, 1, "Offset is over range : 1044480!!\n" + kFailed},
        {"an end beyond 4 GiB does not wrap", {"-off", "FFFFFFF0"}, "y", 0x20, 1,
         "Offset is over range : 4294967280!!\n" + kFailed},
        {"more than 64 KB below the end", {"-off", "FFFF0000"}, "y", 0x10010, 1,
         "Offset is over range : 4294901760!!\n" + kFailed},
        // Above 2^31 the offset is still the unsigned number it is.
        {"an offset of 2^31", {"-off", "80000000"}, "y", 0x10, 1, "Offset is over range : 2147483648!!\n" + kFailed},
        {"a key other than y", {"-off", "8000"}, "n", 0x1000, 4,
         target_line("raw.bin", "00008000") + kPrompt + "Flash Cancelled!!\n"},
        {"end of input", {"-off", "8000"}, "", 0x1000, 4,
         target_line("raw.bin", "00008000") + kPrompt + "Flash Cancelled!!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        std::vector<std::string> args{b.file("raw.bin", pattern(c.length, 1)), "-forcedid", "5D07", "-raw"};
        args.insert(args.end(), c.options.begin(), c.options.end());

        auto r = b.run(args, c.keys);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, kStart + kProbe + adapter_block(0, "02") + c.tail);
        EXPECT_TRUE(b.flash() == std::string(kChipSize, kOldByte)) << "flash was changed";
        b.expect_no_protocol_errors();
    }
}

// Runs that end with "Flash Failed" (status 1) or a fatal check, before the
// flash is touched.
TEST(FlashCommand, FailuresBeforeAnyWriteEndWithStatusOne) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string output;  // after the probe line
    };
    const std::string block = adapter_block(0, "02");
    const Case cases[] = {
        {"-raw without -forcedid", {"raw.bin", "-raw", "-y"},
         "You must assign device id to update raw file!!\n" + kFailed},
        {"a -forcedid that cannot be read", {"raw.bin", "-forcedid", "X5D07", "-raw", "-y"},
         "Value of -forcedid cannot be read: X5D07\n" + kFailed},
        {"a -forcedid wider than a device identifier", {"raw.bin", "-forcedid", "15D07", "-raw", "-y"},
         "Value of -forcedid cannot be read: 15D07\n" + kFailed},
        {"an -off that cannot be read", {"raw.bin", "-forcedid", "5D07", "-raw", "-off", "zz", "-y"},
         "Value of -off cannot be read: zz\n" + kFailed},
        {"an -off that is another option", {"raw.bin", "-forcedid", "5D07", "-raw", "-off", "-y"},
         "Value of -off cannot be read: -y\n" + kFailed},
        {"a -cs without digits", {"raw.bin", "-forcedid", "5D07", "-raw", "-cs", "x", "-y"},
         "Value of -cs cannot be read: x\n" + kFailed},
        {"-aid as the last word", {"raw.bin", "-forcedid", "5D07", "-raw", "-y", "-aid"},
         "Value of -aid cannot be read: \n" + kFailed},
        {"no adapter of the forced identifier", {"raw.bin", "-forcedid", "5D00", "-raw", "-y"},
         "No adapter found!!\n" + kFailed},
        {"an -aid beyond the adapters", {"raw.bin", "-forcedid", "5D07", "-raw", "-aid", "1", "-y"},
         "Adapter 1 is not exist!!\n" + kFailed},
        {"a missing file", {"missing.bin", "-y"}, "ROM Image missing.bin not found\n" + block + kFailed},
        {"a missing raw file", {"missing.bin", "-forcedid", "5D07", "-raw", "-y"}, "ROM Image missing.bin not found\n"},
        {"a missing raw file with -r", {"missing.bin", "-forcedid", "5D07", "-raw", "-r", "-y"},
         block + "ROM Image missing.bin not found\n" + kFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        b.file("raw.bin", pattern(0x1000, 2));
        auto r = b.run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kStart + kProbe + c.output);
        EXPECT_TRUE(b.flash() == std::string(kChipSize, kOldByte)) << "flash was changed";
        b.expect_no_protocol_errors();
    }
}

// The usage screen is the one "-h" shows, after discovery, with status 2.
TEST(FlashCommand, NoImageNameOrAQuestionMarkShowsTheUsageScreen) {
    Bench help;
    auto h = help.run({"-h"});
    ASSERT_EQ(h.status, 0);
    ASSERT_EQ(h.out.rfind(kStart, 0), 0u);
    const std::string usage = h.out.substr(kStart.size());

    const std::vector<std::string> cases[] = {{}, {"/?"}, {"raw.bin", "?"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(args.empty() ? std::string("no arguments") : args.back());
        Bench b;
        auto r = b.run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, kStart + kProbe + usage);
    }
}

TEST(SingleFileWrite, OptionRomIsCheckedThenWritten) {
    Bench b;
    auto made = cli::run(KSIMAGE_BIN,
                         {"rom", "-o", (b.dir() / "rom.bin").string(), "--device-id", "0x5D07", "--size", "0x2000",
                          "--version-text", "4.1.0.77", "--version", "4", "--subversion", "1"});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string rom = cli::read_file(b.dir() / "rom.bin");

    auto r = b.run({"rom.bin", "-forcedid", "5D07", "-off", "8000"}, "y");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kStart + kProbe +
                         "##  Verifying requested image checksum                       ##\n"
                         "Rom's Checksum is OK \n"
                         "---------------Rom Information--------------\n"
                         "\tDevId 5D07\tVer 04, SubVer 01\n"
                         "\tVersion 4.1.0.77\tSize 8192 bytes\n" +
                         adapter_block(0, "02") + target_line("rom.bin", "00008000") + kPrompt + kWritten +
                         kBiosDone);
    EXPECT_TRUE(b.flash() == b.old_flash_with(0x8000, rom)) << "flash bytes differ";
    b.expect_no_protocol_errors();
}

TEST(SingleFileWrite, RomWithABadChecksumIsRefused) {
    Bench b;
    auto made = cli::run(KSIMAGE_BIN, {"rom", "-o", (b.dir() / "bad.bin").string(), "--device-id", "0x5D07",
                                       "--size", "0x2000", "--bad-checksum"});
    ASSERT_EQ(made.status, 0) << made.err;

    auto r = b.run({"bad.bin", "-forcedid", "5D07", "-y"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kStart + kProbe +
                         "##  Verifying requested image checksum                       ##\n"
                         "Error - Image <bad.bin> checksum(01) is non-zero\n");
    EXPECT_TRUE(b.flash() == std::string(kChipSize, kOldByte)) << "flash was changed";
}

// "-w" erases the chip and writes nothing; "-e" erases only the file's range.
TEST(SingleFileWrite, EraseModes) {
    struct Case {
        const char* letter;
        std::string output;  // after the adapter block
        uint32_t erased_from, erased_to;
    };
    const Case cases[] = {
        {"-w",
         "\nWarning!! Whole Chip erase will erase autoload!\n" + target_line("raw.bin", "00008000") + kPrompt +
             "Erasing the Whole SPI Chip...Please Wait\nErase at 00000000\n\nBravo!! Erase Successful!!\n"
             "Erase Only. Gotta go now.\n",
         0, kChipSize},
        {"-e",
         target_line("raw.bin", "00008000") + kPrompt +
             "Erasing...\nErase at 00008000\nErase at 00009000\nBravo!! Erase Successful!!\nErase Only. Gotta go now.\n",
         0x8000, 0xA000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.letter);
        Bench b;
        auto r = b.run({b.file("raw.bin", pattern(0x2000, 3)), "-forcedid", "5D07", "-raw", "-off", "8000", c.letter},
                       "y");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, kStart + kProbe + adapter_block(0, "02") + c.output);
        std::string expected(kChipSize, kOldByte);
        expected.replace(c.erased_from, c.erased_to - c.erased_from, c.erased_to - c.erased_from, kErasedByte);
        EXPECT_TRUE(b.flash() == expected) << "flash bytes differ";
        b.expect_no_protocol_errors();
    }
}

// A verify failure shows the engine's report and no success line; the next
// adapter is still written, and the run as a whole failed.
TEST(SingleFileWrite, FailedAdapterFailsTheRunButTheNextIsWritten) {
    Bench b;
    b.use_machine(json::array(
        {b.adapter("flash0.bin", {{"stuck_bits", {{{"address", "0x8005"}, {"mask", 1}}}}}, kErasedByte),
         b.adapter("flash1.bin")}));
    const std::string data(16, '\0');
    auto r = b.run({b.file("zero.bin", data), "-forcedid", "5D07", "-raw", "-off", "8000", "-y"});
    EXPECT_EQ(r.status, 1);
    const std::string dump_line = "00 00 00 00 00 00 00 00 00 00 00 \n";
    EXPECT_EQ(r.out, kStart + kProbe + kProbe + adapter_block(0, "02") + target_line("zero.bin", "00008000") + kPrompt +
                         "Erasing...\n"
                         "Verify failed at 08005\n Expecting: \n" + dump_line + "\nBut found:\n \n01" +
                         dump_line.substr(2) + "\n" + adapter_block(1, "03") + target_line("zero.bin", "00008000") +
                         kPrompt + kWritten + kBiosDone + kFailed);
    EXPECT_EQ(b.flash(1).substr(0x8000, 16), data);
    b.expect_no_protocol_errors();
}

TEST(FlashCommand, AdapterIndexPicksOneOfThree) {
    // The index is read up to its first non-digit, as "%d" reads it.
    for (const char* index : {"1", "1x", " +1"}) {
        SCOPED_TRACE(index);
        Bench b;
        b.use_machine(json::array({b.adapter("flash0.bin"), b.adapter("flash1.bin"), b.adapter("flash2.bin")}));
        const std::string data = pattern(0x1000, 5);
        auto r = b.run({b.file("raw.bin", data), "-forcedid", "5D07", "-raw", "-off", "8000", "-aid", index, "-y"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, kStart + kProbe + kProbe + kProbe + adapter_block(1, "03") +
                             target_line("raw.bin", "00008000") + kPrompt + kWritten + kBiosDone);
        EXPECT_TRUE(b.flash(0) == std::string(kChipSize, kOldByte));
        EXPECT_TRUE(b.flash(1) == b.old_flash_with(0x8000, data));
        EXPECT_TRUE(b.flash(2) == std::string(kChipSize, kOldByte));
        b.expect_no_protocol_errors();
    }
}

TEST(FlashCommand, AdapterWithoutAKnownChipIsSkipped) {
    Bench b;
    b.use_machine(json::array({{{"device_id", "5D07"}}, b.adapter("flash1.bin")}));
    const std::string data = pattern(0x1000, 6);
    auto r = b.run({b.file("raw.bin", data), "-off", "8000", "-y"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kStart + kProbe + kProbe + "Skip adapter 0 which didn't contain known flash chip\n" +
                         adapter_block(1, "03") + target_line("raw.bin", "00008000") + kPrompt + kWritten + kBiosDone);
    EXPECT_TRUE(b.flash(1) == b.old_flash_with(0x8000, data));
    b.expect_no_protocol_errors();
}

}  // namespace
