// An adapter the user left to its kernel driver at discovery's question
// (ksflash-hw, where a driver can be bound): the commands pass over it
// without a word more than the question's, and the run counts the question
// declined. The emulated PC runs no drivers, so the record is left as that
// discovery leaves it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/globals.h"
#include "commands/backup.h"
#include "commands/erase.h"
#include "commands/flash_command.h"
#include "machine_fixture.h"
#include "print_capture.h"
#include "shell/options.h"

namespace {

class LeftToDriver : public MachineFixture {
protected:
    // Counted, listed, without its flash, never brought up.
    void leave(int i) {
        adapter(i)->flash_count = 0;
        adapter(i)->left_alone = 1;
    }
    template <typename Command>
    int run(Command command, std::vector<std::string> words) {
        args_.set(std::move(words));
        parse_mode_letters(args_.argc(), args_.argv());
        return command(args_.argc(), args_.argv());
    }

private:
    ArgumentVector args_;
};

TEST_F(LeftToDriver, FlashCommandPassesOverItAndWritesTheOther) {
    load(R"({"adapters": [{"device_id": "5D07", "flash": {"jedec": "C22014", "contents": "a.bin"}},
                          {"device_id": "5D07", "flash": {"jedec": "C22014", "contents": "b.bin"}}]})");
    leave(0);
    std::ofstream("raw.bin", std::ios::binary) << std::string(0x100, '\x5A');
    PrintCapture out;
    EXPECT_EQ(run(flash_command, {"raw.bin", "-forcedid", "5D07", "-raw", "-off", "1000", "-y"}), 0);
    EXPECT_EQ(out.text.find("Skip adapter"), std::string::npos) << out.text;
    EXPECT_EQ(out.text.find("Adapter 0 Info"), std::string::npos) << out.text;
    EXPECT_NE(out.text.find("Adapter 1 Info"), std::string::npos) << out.text;
    EXPECT_TRUE(std::all_of(chip(0).begin(), chip(0).end(), [](uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(std::string(chip(1).begin() + 0x1000, chip(1).begin() + 0x1100), std::string(0x100, '\x5A'));
}

TEST_F(LeftToDriver, BackupAndEraseEndDeclinedWithNothingTouched) {
    load(kDefaultMachineJson);
    leave(0);
    const uint64_t commands = stats().spi_commands;
    PrintCapture out;
    EXPECT_EQ(run(backup_command, {"-bkup", "-raw", "-did", "5d07", "-len", "600", "-name", "x.bin"}), 4);
    EXPECT_EQ(run(erase_command, {"-erase", "-did", "5D07", "-y"}), 4);
    EXPECT_EQ(out.text.find("No related flash info"), std::string::npos) << out.text;
    EXPECT_FALSE(std::filesystem::exists("x.bin"));
    EXPECT_EQ(stats().spi_commands, commands);
}

TEST_F(LeftToDriver, RunThatDidWhatWasAskedEndsDeclined) {
    load(kDefaultMachineJson);
    leave(0);
    EXPECT_EXIT(exit_program(0), testing::ExitedWithCode(4), "");
    EXPECT_EXIT(exit_program(1), testing::ExitedWithCode(1), "") << "a failure outweighs it";
    EXPECT_EXIT(exit_program(2), testing::ExitedWithCode(2), "") << "a usage error stays one";
}

}  // namespace
