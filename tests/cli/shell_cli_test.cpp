// Start-up of the program as a technician sees it: banner, help screens,
// the options main takes itself, the host test and the exit statuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli_harness.h"

namespace {

namespace fs = std::filesystem;

// With OS set, the program prints its "OS=..." line between this "\r" and the first "\n", so those
// tests spell out the whole start instead of using kStart.
const std::string kStart = "\r\nksflash v1.0.0.2461\n\n";

const std::string kUsage =
    " -eget autoload [binary file] -did [DeviceId] -aid [adapter_idx]\n"
    "  Backup autoload data from SPI flash.\n"
    " -eset autoload [binary file] -did [DeviceId] -aid [adapter_idx]\n"
    "  Update autoload data to SPI flash\n";

const std::string kAdvanced =
    "General Use of -eeget and -eeset commands:\n"
    " -eeget autoload [binary file] -did [DeviceId] -aid [adapter_idx]\n"
    "  eeprom autoload data backup\n"
    " -eeset autoload [binary file] -did [DeviceId] -aid [adapter_idx]\n"
    "  eeprom autoload data load\n"
    "General Use of -cli commands:\n"
    " -cli [cli command]\n"
    "  enter hba info cli mode or execute immediately\n"
    "  try -cli help [-a] for cli mode help\n"
    "\n"
    "Examples of ROM autoload:\n"
    " ksflash -eeget autoload [binary file] -aid 0 -did 5D07\n"
    " ksflash -eeset autoload [binary file] -aid 0 -did 5D07\n"
    "Examples of ROM autoload:\n"
    " ksflash -cli help sasaddr\n"
    " ksflash -cli sasaddr -g\n";

// Unlike the other two screens this one ends without a newline. The screens are compared whole, so
// a changed space or line end fails the test.
const std::string kCodename =
    "\n\n Options for Zerk:\n"
    "  Example:\n"
    "    ksflash [Binary File] -raw -did 3C21 -cs 3 -off 0x40000\n"
    "\n"
    " -raw\n"
    "  for raw binary file.\n"
    " -did 3C21\n"
    "  Zerk's DevId.\n"
    " -cs 3\n"
    "  chip select. 0~2->DevCs 0~2, 3->BootCS.\n"
    " -off 0x40000. offset of the device to flash.";

const std::string kNoAdapter = "No adapter found!!\n";
const std::string kToFile = "Write to file instead of SPI flash... \n";

// Each test gets a fixture and folder of its own, so machine files and links from one test cannot
// reach another.
class Startup : public testing::Test {
protected:
    // A PC with no adapter on its bus: start-up touches the hardware and
    // stops at the adapter check.
    cli::EnvOverrides empty_machine() {
        // The empty list must be given outright: with no KSFLASH_MACHINE the program falls back to
        // a default machine, which has a flash.
        return {{"KSFLASH_MACHINE", cli::write_machine(dir_.path(), {{"adapters", nlohmann::json::array()}}).string()}};
    }
    // A machine file that fails to load: any run that touches the hardware
    // ends with status 3.
    cli::EnvOverrides broken_machine() {
        // The array and the object are left open, so this cannot parse as JSON.
        cli::write_file(dir_ / "broken.json", "{\"adapters\": [");
        return {{"KSFLASH_MACHINE", (dir_ / "broken.json").string()}};
    }
    cli::Result run(const std::vector<std::string>& args, const cli::EnvOverrides& env = {}) {
        return cli::run(KSFLASH_BIN, args, env, "", dir_.path());
    }

    cli::TempDir dir_;
};

TEST_F(Startup, HelpScreensEndTheRunBeforeAnyHardware) {
    // Rank decides, not position: -h beats -advanceuserhelp, which beats -zerkhelp. In the third
    // row -zerkhelp stands first and still loses.
    struct Case {
        std::vector<std::string> args;
        const std::string& screen;
    } cases[] = {
        {{"-h"}, kUsage},
        {{"-advanceuserhelp", "-h"}, kUsage},  // -h is tested first
        {{"-zerkhelp", "-advanceuserhelp"}, kAdvanced},
        {{"-advanceuserhelp"}, kAdvanced},
        {{"-zerkhelp"}, kCodename},
        {{"image.bin", "-v", "-h"}, kUsage},
    };
    for (const auto& c : cases) {
        // Status 0 and an empty error stream are the proof here: loading this machine would have
        // ended the run with status 3.
        auto r = run(c.args, broken_machine());
        EXPECT_EQ(r.out, kStart + c.screen) << c.args[0];
        EXPECT_EQ(r.err, "") << c.args[0];
        EXPECT_EQ(r.status, 0) << c.args[0];
    }
}

TEST_F(Startup, OutputFileSizeIsAcceptedAndTheRunGoesOn) {
    for (const char* size : {"512K", "2m", "0x80000"}) {
        auto r = run({"-o", size}, empty_machine());
        EXPECT_EQ(r.out, kStart + kToFile + kNoAdapter) << size;
        EXPECT_EQ(r.err, "") << size;
        EXPECT_EQ(r.status, 0) << size;
    }
}

TEST_F(Startup, OutputFileSizeBecomesTheDeviceFileSize) {
    struct Case {
        const char* value;
        // K counts 1024 and m 1024 * 1024 bytes, so 512K is 524288, the same as 0x80000, and 2m is
        // 2097152. Without a suffix or 0x the number is decimal bytes.
        uintmax_t size;
    } cases[] = {{"512K", 524288}, {"2m", 2097152}, {"0x80000", 524288}, {"65536", 65536}};
    for (const auto& c : cases) {
        // A new folder for each case keeps the device file of the previous size from passing the
        // checks below.
        cli::TempDir work;  // the default machine, its flash kept in this folder
        auto r = cli::run(KSFLASH_BIN, {"-l", "-o", c.value}, {}, "", work.path());
        // Only the start is compared, because the listing of the default machine follows it.
        EXPECT_EQ(r.out.substr(0, kStart.size() + kToFile.size()), kStart + kToFile) << c.value;
        EXPECT_EQ(r.status, 0) << c.value;
        // This stops the test if the file is missing, since file_size would throw on it.
        ASSERT_TRUE(fs::exists(work / "0f6ffc79")) << c.value;
        EXPECT_EQ(fs::file_size(work / "0f6ffc79"), c.size) << c.value;
    }
}

TEST_F(Startup, OutputFileWithoutASizeFailsWith255EvenBeforeHelp) {
    // The size is missing both when -o comes last and when another option follows it: "-y" is not
    // taken as a size.
    for (const auto& args : std::vector<std::vector<std::string>>{{"-o"}, {"-o", "-y"}, {"-h", "-o"}, {"-o", "-h"}}) {
        auto r = run(args, broken_machine());
        // The argument count is part of the label because three of the cases begin with "-o"; they
        // show as "1-o" or "2-o".
        EXPECT_EQ(r.out, kStart + kToFile + "You need to give size for -o option!\n") << args.size() << args[0];
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 255);
    }
}

TEST_F(Startup, WithoutHardwareNoAdapterIsFound) {
    // The broken machine file proves that nothing reached the hardware.
    struct Case {
        std::vector<std::string> args;
        const char* os;
        std::string out;
    } cases[] = {
        {{"-nohw"}, nullptr, kStart + kNoAdapter},
        {{"image.bin", "-v", "-nohw", "-y"}, nullptr, kStart + kNoAdapter},
        {{"-dbg", "-reset", "-nohw"}, nullptr, kStart + kNoAdapter},
        {{"-cli", "-nohw"}, nullptr, kStart + kNoAdapter},  // -cli is accepted and does nothing
        {{}, "Windows_NT", "\rOS=Windows_NT\n\nksflash v1.0.0.2461\n\n" + kNoAdapter},
        {{"-l"}, "WINDOWS", "\rOS=WINDOWS\n\nksflash v1.0.0.2461\n\n"},  // -l comes before the adapter check
    };
    for (const auto& c : cases) {
        cli::EnvOverrides env = broken_machine();
        if (c.os) env["OS"] = c.os;
        auto r = run(c.args, env);
        EXPECT_EQ(r.out, c.out) << (c.os ? c.os : c.args[0]);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

TEST_F(Startup, OtherHostsAreReportedAndUseTheHardware) {
    auto env = empty_machine();
    env["OS"] = "Linux";
    auto r = run({}, env);
    EXPECT_EQ(r.out, "\rOS=Linux\n\nksflash v1.0.0.2461\n\n" + kNoAdapter);
    EXPECT_EQ(r.status, 0);

    // The run above would look the same had the hardware been skipped. Status 3 from the broken
    // machine shows that it is used. The new overrides replace the old ones, so OS is set again.
    env = broken_machine();
    env["OS"] = "Linux";
    EXPECT_EQ(run({}, env).status, 3);
}

TEST_F(Startup, NoArgumentsAndNoAdapter) {
    auto r = run({}, empty_machine());
    EXPECT_EQ(r.out, kStart + kNoAdapter);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST_F(Startup, ListingWithoutAdaptersPrintsNoBlock) {
    auto r = run({"-l"}, empty_machine());
    // The "No adapter found!!" line is absent as well, because the listing ends the run before
    // that check.
    EXPECT_EQ(r.out, kStart);
    EXPECT_EQ(r.status, 0);
}

TEST_F(Startup, BrokenMachineFileIsOneLineAndStatusThree) {
    auto env = broken_machine();
    auto r = run({"-l"}, env);
    const std::string prefix = "ksflash: machine file " + *env["KSFLASH_MACHINE"] + ": ";
    EXPECT_EQ(r.err.substr(0, prefix.size()), prefix);
    // On an empty text the newline check below would pass by accident: find gives npos, and size()
    // - 1 wraps round to the same value.
    ASSERT_FALSE(r.err.empty());
    // The newline alone accounts for one character past the prefix, so at least one more must be
    // there.
    EXPECT_GT(r.err.size(), prefix.size() + 1) << "a reason follows";
    // The first newline is also the last character, which makes the message exactly one line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_EQ(r.out, kStart);
    EXPECT_EQ(r.status, 3);
}

TEST_F(Startup, VirtualEightySixMonitorStopsTheRun) {
    auto env = cli::EnvOverrides{{"KSFLASH_MACHINE", cli::write_machine(dir_.path(), {{"v86", true}}).string()}};
    auto r = run({"-l"}, env);
    // The check comes after the banner and before the listing, and its message goes to standard
    // output, unlike a machine file error.
    EXPECT_EQ(r.out, kStart + "Machine in virtual 8086 mode, remove QEMM and other such drivers.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
}

TEST_F(Startup, ProgramNameGivesTheBannerAndTheDebugName) {
    struct Case {
        std::string link;
        std::string banner;
        // False means the run must end with status 0 without loading the broken machine. That
        // holds for ksfdbg.exe in either case, but not for ksfdbg without the extension.
        bool hardware;
    } cases[] = {
        {"ksfdbg.exe", "ksfdbg", false},
        {"KSFDBG.EXE", "KSFDBG", false},
        {"ksfdbg", "ksfdbg", true},
        {"ks.flash.exe", "ks", true},
        {std::string(40, 'k'), std::string(36, 'k'), true},
    };
    for (const auto& c : cases) {
        fs::path link = dir_ / c.link;
        // The link runs the same binary under another name. Two names differ only in case, so the
        // folder must be on a case-sensitive file system, or the second link throws.
        fs::create_symlink(cli::under_test(KSFLASH_BIN), link);
        auto r = cli::run(link.string(), {"-l"}, broken_machine(), "", dir_.path());
        // The banner keeps the name's case, ends it at the first dot, so "ks.flash.exe" gives
        // "ks", and cuts it to 36 characters.
        EXPECT_EQ(r.out, "\r\n" + c.banner + " v1.0.0.2461\n\n") << c.link;
        EXPECT_EQ(r.status, c.hardware ? 3 : 0) << c.link;
    }
}

}  // namespace
