// Where the backup, erase and autoload commands sit in the dispatch chain:
// "-eget"/"-eset" as the first argument reach the flash command first, which
// has no image name, so the run fails before the autoload step.
#include <gtest/gtest.h>

#include <string>

#include "cli/cli_harness.h"

namespace {

using nlohmann::json;

TEST(DispatchChain, AutoloadCommandAsFirstArgumentFailsTheFlashCommand) {
    cli::TempDir dir;
    std::string autoload("\xA5\xA5\xA5\xA5\x78\x56\x34\x12\xFF\xFF\xFF\xFF\x05\x01\x00\x00", 16);
    std::string contents = autoload + std::string(1048576 - autoload.size(), '\xFF');
    cli::write_file(dir / "a.bin", contents);
    cli::write_file(dir / "in.bin", std::string(16, '\0'));
    auto machine = cli::write_machine(
        dir.path(), {{"adapters", {{{"device_id", "5D07"}, {"flash", {{"jedec", "C22014"}, {"contents", "a.bin"}}}}}}});
    cli::EnvOverrides env = {{"KSFLASH_MACHINE", machine.string()},
                             {"KSFLASH_SIM_STATS", (dir / "stats.json").string()}};

    for (const char* command : {"-eget", "-eset"}) {
        SCOPED_TRACE(command);
        const char* file = command[2] == 'g' ? "out.bin" : "in.bin";
        auto r = cli::run(KSFLASH_BIN, {command, "autoload", file, "-did", "5d07"}, env, "", dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "\r\nksflash v1.0.0.2461\n\nTurn off CPU access\n\nFlash Failed!!\n");
        EXPECT_FALSE(std::filesystem::exists(dir / "out.bin"));
        EXPECT_EQ(cli::read_file(dir / "a.bin"), contents);
        auto stats = json::parse(cli::read_file(dir / "stats.json"));
        EXPECT_EQ(stats["adapters"][0]["protocol_errors"], 0);
        EXPECT_EQ(stats["adapters"][0]["program_commands"], 0);
    }
}

}  // namespace
