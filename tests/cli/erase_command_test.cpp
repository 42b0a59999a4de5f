// "-erase" end to end on a 256 KB chip with 64 KB sectors: the sectors from
// the top down, the question, a sector that never erases, and the range of
// "-off" and "-size".
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cli/cli_harness.h"

namespace {

using nlohmann::json;

const std::string kStart = "\r\nksflash v1.0.0.2461\n\nTurn off CPU access\n";
const std::string kBlock =
    "----------------------- Adapter 0 Info --------------------------\n"
    "DevId:        5D07 DevFunc:        00 Bus:            02 \n"
    "ClassCode:    0104 RevId:          10 Ver:            00 \n"
    "FlashCount      01 SubVer:         00 \n"
    "Location:  02:00.0 \n"
    "-----------------------------------------------------------------\n";
// Printed with "-y" as well, which only spares the answer.
const std::string kAsk = "Press \"Y\" to start, other to skip..\n";
constexpr uint32_t kChipSize = 0x40000;
// Four sectors, at 0, 10000, 20000 and 30000.
constexpr uint32_t kSector = 0x10000;

// Prints the addresses in the order given, which the cases write from the top down;
// cli::erase_lines counts upwards instead.
std::string erase_lines(std::initializer_list<uint32_t> addresses) {
    std::string out;
    char line[32];
    for (uint32_t a : addresses) {
        std::snprintf(line, sizeof line, "Erase at %8.8X\n", a);
        out += line;
    }
    return out;
}

// Each call of run starts from a newly written chip, so a case can loop over several runs without
// one affecting the next. stats_ and erased() speak of the latest run only.
class EraseCommand : public ::testing::Test {
protected:
    // keys is the standard input of the program, faults goes into the first adapter's description,
    // and second adds another adapter. protected_ must be set before the call.
    cli::Result run(const std::vector<std::string>& args, const std::string& keys = "", json faults = json::object(),
                    bool second = false) {
        // All zeros, so a sector that reads FF afterwards was erased by this run.
        cli::write_file(dir_ / "a.bin", std::string(kChipSize, '\0'));
        json flash = {{"jedec", "1F63"}, {"contents", "a.bin"}};
        if (protected_) flash["protected"] = true;
        json adapters = {{{"device_id", "5D07"}, {"flash", flash}, {"faults", faults}}};
        if (second) {
            adapters.push_back({{"device_id", "5D10"}, {"index_mode", "plain"},
                                {"flash", {{"jedec", "1F63"}, {"contents", "b.bin"}}}});
        }
        auto machine = cli::write_machine(dir_.path(), {{"adapters", adapters}});
        // The statistics path is named here because cli::run deletes the statistics files it names
        // itself, and they are read just below.
        cli::EnvOverrides env = {{"KSFLASH_MACHINE", machine.string()},
                                 {"KSFLASH_SIM_STATS", (dir_ / "stats.json").string()}};
        auto r = cli::run(KSFLASH_BIN, args, env, keys, dir_.path());
        // Adapter 0 only; the second adapter's counts are not looked at.
        stats_ = json::parse(cli::read_file(dir_ / "stats.json"))["adapters"][0];
        return r;
    }
    // Which 64 KB sectors of the chip now read erased.
    std::vector<bool> erased() const {
        std::string bytes = cli::read_file(dir_ / "a.bin");
        std::vector<bool> out;
        // Index 0 is the lowest sector, the reverse of the order in which the lines are printed.
        for (uint32_t s = 0; s < kChipSize; s += kSector)
            out.push_back(bytes.substr(s, kSector) == std::string(kSector, '\xFF'));
        return out;
    }

    cli::TempDir dir_;
    json stats_;
    bool protected_ = false;  // every protection sector of the chip set at power-on
};

TEST_F(EraseCommand, WholeFlashFromTheTopDown) {
    // The waiting "y" answers the second run; the first has "-y", and the output must be the same.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-erase", "-y"}, {"-erase"}}) {
        auto r = run(args, "y");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, kStart + kBlock + kAsk + "Erasing...\n" + erase_lines({0x30000, 0x20000, 0x10000, 0}));
        EXPECT_EQ(erased(), std::vector<bool>(4, true));
        EXPECT_EQ(stats_["sector_erases"], 4);
        EXPECT_EQ(stats_["protocol_errors"], 0);
    }
}

TEST_F(EraseCommand, AnyKeyButYErasesNothing) {
    // The empty string is end of input without a key, which also counts as a refusal.
    for (const char* keys : {"n", "", "Q"}) {
        auto r = run({"-erase"}, keys);
        // A cancelled run has a status of its own, apart from the 1 of a failed one.
        EXPECT_EQ(r.status, 4);
        EXPECT_EQ(r.out, kStart + kBlock + kAsk + "Erase Cancelled!!\n");
        EXPECT_EQ(erased(), std::vector<bool>(4, false)) << keys;
        EXPECT_EQ(stats_["sector_erases"], 0);
    }
}

TEST_F(EraseCommand, SectorThatNeverErasesStopsTheLoopAndFailsTheRun) {
    auto r = run({"-erase", "-y"}, "", {{"erase_fail", {"0x10000"}}});
    // The failed sector prints no line; the chain goes on to the flash
    // command, which finds no image name.
    EXPECT_EQ(r.out, kStart + kBlock + kAsk + "Erasing...\n" + erase_lines({0x30000, 0x20000}) + "\nFlash Failed!!\n");
    EXPECT_EQ(r.status, 1);
    // From the top, 30000 and 20000 are erased and 10000 fails, so 0 is not tried.
    EXPECT_EQ(erased(), (std::vector<bool>{false, false, true, true}));
    EXPECT_EQ(stats_["protocol_errors"], 0);
}

TEST_F(EraseCommand, ProtectedChipIsLiftedThenErased) {
    // The block-protect bits go by the chip's own status write before the
    // first erase, and back on at the end: the erase is whole.
    protected_ = true;
    auto r = run({"-erase", "-y"});
    EXPECT_EQ(r.out, kStart + kBlock + kAsk + "Erasing...\n" + erase_lines({0x30000, 0x20000, 0x10000, 0}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(erased(), std::vector<bool>(4, true));
    EXPECT_EQ(stats_["sector_erases"], 4);
    EXPECT_EQ(stats_["protocol_errors"], 0);
}

TEST_F(EraseCommand, OffsetAndSizeSelectWholeSectors) {
    struct Case {
        std::vector<std::string> options;
        std::string lines;
        std::vector<bool> erased;
    };
    // Values are hexadecimal without a prefix. 10000 with size 20000 covers 10000 to 2FFFF, two
    // sectors. An offset alone reaches the end of the chip here, and a size alone starts at 0.
    const Case cases[] = {
        {{"-off", "10000", "-size", "20000"}, erase_lines({0x20000, 0x10000}), {false, true, true, false}},
        {{"-off", "30000"}, erase_lines({0x30000}), {false, false, false, true}},
        {{"-size", "20000"}, erase_lines({0x10000, 0}), {true, true, false, false}},
        {{"-off", "0", "-size", "40000"}, erase_lines({0x30000, 0x20000, 0x10000, 0}), {true, true, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options[0] + " " + c.options[1]);
        std::vector<std::string> args = {"-erase", "-y"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        auto r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, kStart + kBlock + kAsk + "Erasing...\n" + c.lines);
        EXPECT_EQ(erased(), c.erased);
    }
}

TEST_F(EraseCommand, RangeOutsideWholeSectorsIsRefusedBeforeTheQuestion) {
    const std::string outside = "Erase range must be whole sectors of 10000 bytes inside the flash of 40000 bytes!!\n";
    struct Case {
        std::vector<std::string> options;
        std::string out;
    };
    // In the FFFFFFFF row a 32-bit sum of offset and size wraps to FFFF, which would look like an
    // end inside the chip. The rows with size 0 lack the adapter block: they are refused before it
    // is printed.
    const Case cases[] = {
        {{"-off", "8000"}, kBlock + outside},                    // not on a sector
        {{"-off", "10000", "-size", "1000"}, kBlock + outside},  // part of a sector
        {{"-off", "30000", "-size", "20000"}, kBlock + outside}, // runs past the end
        {{"-off", "40000"}, kBlock + outside},                   // starts at the end
        {{"-off", "FFFFFFFF", "-size", "10000"}, kBlock + outside},
        // An empty range, which a default must not fill in.
        {{"-size", "0"}, "Erase size 0 is an empty range!!\n"},
        {{"-off", "10000", "-size", "0"}, "Erase size 0 is an empty range!!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options[0] + " " + c.options[1]);
        // Without "-y" but with a "y" waiting as input, so a question asked by mistake would be
        // answered and show up in both the output and the erase count.
        std::vector<std::string> args = {"-erase"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        auto r = run(args, "y");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kStart + c.out);
        EXPECT_EQ(stats_["sector_erases"], 0);
    }
}

TEST_F(EraseCommand, ValueThatCannotBeReadEndsTheRunBeforeAnything) {
    // In {"-did", "-y"} the second word is taken as the value, not as an option. The last row ends
    // the command line with no value, and the message then shows an empty one.
    const std::vector<std::vector<std::string>> cases = {
        {"-off", "zz"}, {"-size", "zz"}, {"-aid", "x"}, {"-did", "-y"}, {"-cs", "+"}, {"-off"},
    };
    for (const auto& options : cases) {
        const std::string value = options.size() > 1 ? options[1] : "";
        SCOPED_TRACE(options[0] + " " + value);
        std::vector<std::string> args = {"-erase", "-y"};
        args.insert(args.end(), options.begin(), options.end());
        auto r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kStart + "Value of " + options[0] + " cannot be read: " + value + "\n");
        EXPECT_EQ(erased(), std::vector<bool>(4, false));
        EXPECT_EQ(stats_["sector_erases"], 0);
    }
    // Read as the scanning rule reads it: up to the first non-digit.
    auto r = run({"-erase", "-y", "-off", "30000h", "-aid", "0th"});
    // "30000h" counts as 30000 and "0th" as 0, so only the top sector of adapter 0 is erased.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kStart + kBlock + kAsk + "Erasing...\n" + erase_lines({0x30000}));
}

TEST_F(EraseCommand, RefusalsEraseNothing) {
    struct Case {
        std::vector<std::string> args;
        bool second;
        std::string out;
    };
    // With one adapter, 2 is refused by the limit on the number itself, while 1 and -1 pass that
    // and fail because no such adapter is there. The third row names no adapter although two are
    // present.
    const Case cases[] = {
        {{"-erase", "-y", "-aid", "2"}, false, "Adapter Id must below 2!!\n"},
        {{"-erase", "-y", "-did", "5d10"}, false, "No adapter found!!\n"},
        {{"-erase", "-y"}, true, "This action is not allowed for multi-adapters!!\n"},
        {{"-erase", "-y", "-aid", "1"}, false, "Adapter 1 is not exist!!\n"},
        {{"-erase", "-y", "-aid", "-1"}, false, "Adapter -1 is not exist!!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        auto r = run(c.args, "", json::object(), c.second);
        EXPECT_EQ(r.status, 1);
        // No adapter block comes first, since no adapter was chosen.
        EXPECT_EQ(r.out, kStart + c.out);
        EXPECT_EQ(stats_["sector_erases"], 0);
    }
    // The device identifier picks one of the two.
    auto r = run({"-erase", "-y", "-did", "5d07", "-off", "30000"}, "", json::object(), true);
    // "5d07" matches the device 5D07 in spite of the lower case, and the run is then no longer
    // refused for having two adapters.
    EXPECT_EQ(r.out, kStart + kBlock + kAsk + "Erasing...\n" + erase_lines({0x30000}));
}

}  // namespace
