// Where the backup, erase and autoload commands sit in the dispatch chain:
// "-eget" and "-eset" run in its first step, beside "-bkup" and "-erase",
// exactly as the help screen shows them, and their result is the run's.
#include <gtest/gtest.h>

#include <string>

#include "cli/cli_harness.h"

namespace {

using nlohmann::json;

const std::string kStart = "\r\nksflash v1.0.0.2461\n\nTurn off CPU access\n";

class DispatchChain : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string autoload("\xA5\xA5\xA5\xA5\x78\x56\x34\x12\xFF\xFF\xFF\xFF\x05\x01\x00\x00", 16);
        contents_ = autoload + std::string(kChipSize - autoload.size(), '\0');
        for (size_t i = autoload.size(); i < contents_.size(); ++i) contents_[i] = char(i * 13 + (i >> 9));
        cli::write_file(dir_ / "a.bin", contents_);
        const json adapter = {{"device_id", "5D07"}, {"flash", {{"jedec", "C22014"}, {"contents", "a.bin"}}}};
        machine_ = cli::write_machine(dir_.path(), {{"adapters", json::array({adapter})}});
    }
    cli::Result run(const std::vector<std::string>& args, const std::string& keys = "") {
        cli::EnvOverrides env = {{"KSFLASH_MACHINE", machine_.string()},
                                 {"KSFLASH_SIM_STATS", (dir_ / "stats.json").string()}};
        auto r = cli::run(KSFLASH_BIN, args, env, keys, dir_.path());
        stats_ = json::parse(cli::read_file(dir_ / "stats.json"))["adapters"][0];
        EXPECT_EQ(stats_["protocol_errors"], 0);
        return r;
    }

    static constexpr size_t kChipSize = 1048576;
    cli::TempDir dir_;
    std::filesystem::path machine_;
    std::string contents_;
    json stats_;
};

// The help screen's own lines: " -eget autoload [binary file] -did [DeviceId]
// -aid [adapter_idx]" and its "-eset" twin.
TEST_F(DispatchChain, AutoloadGetAndSetRunAsTheHelpScreenShowsThem) {
    auto get = run({"-eget", "autoload", "saved.bin", "-did", "5D07", "-aid", "0"});
    EXPECT_EQ(get.status, 0);
    EXPECT_EQ(get.out, kStart + "\ncomplete!!\n");
    EXPECT_EQ(cli::read_file(dir_ / "saved.bin"), contents_.substr(0, 12)) << "up to and with the end word";
    EXPECT_EQ(stats_["program_commands"], 0);

    // New entries, written back over the old ones once the question is
    // answered; the rest of the sector keeps its bytes.
    const std::string data("\xA5\xA5\xA5\xA5\x11\x22\x33\x44\x55\x66\x77\x88\xFF\xFF\xFF\xFF", 16);
    cli::write_file(dir_ / "new.bin", data);
    auto set = run({"-eset", "autoload", "new.bin", "-did", "5D07", "-aid", "0"}, "y");
    EXPECT_EQ(set.status, 0);
    EXPECT_EQ(set.out, kStart + "Autoload image size = 0x10\nPress \"Y\" to start, other to skip..\n"
                                "Verifying\nData comparison succeeded\ndone\n");
    std::string expected = contents_;
    expected.replace(0, data.size(), data);
    EXPECT_TRUE(cli::read_file(dir_ / "a.bin") == expected) << "flash bytes differ";
}

// A get or set that did not do what was asked fails the run with its reason.
TEST_F(DispatchChain, AutoloadCommandThatCannotRunSaysWhyAndFails) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    const Case cases[] = {
        {{"-eget", "saved.bin", "-did", "5D07"}, 2, "one or more arguments are required!!\n"},
        {{"-eget", "autoload", "saved.bin"}, 2, "-did is required, use it to assign device id!!\n"},
        {{"-eget", "autoload", "saved.bin", "-did", "5D07", "-aid", "1"}, 1, "Adapter 1 is not exist!!\n"},
        {{"-eset", "autoload", "missing.bin", "-did", "5D07"}, 1, "ROM Image missing.bin not found\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        auto r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, kStart + c.out);
        EXPECT_FALSE(std::filesystem::exists(dir_ / "saved.bin"));
        EXPECT_TRUE(cli::read_file(dir_ / "a.bin") == contents_);
    }
}

}  // namespace
