// KSFLASH.EXE under headless DOSBox (a real-mode PC without PCI) against the
// Linux binary on a machine without adapters: the same standard output, CR LF
// read as LF, and the same exit status. Both run under the same program name,
// which the banner and the host test read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli_harness.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status;
    std::string out;
};

// One DOSBox session in dir (drive C:): each command's output goes to
// OUTn.TXT and its exit status to STn.TXT, found by ERRORLEVEL tests from
// 255 down (a redirection on an IF line would create its file even when
// the test fails). The commands run from a batch file: the autoexec
// section is too small for them.
std::vector<Outcome> dosbox(const fs::path& dir, const std::vector<std::string>& commands, const std::string& os = "") {
    std::string batch = "@echo off\r\n";
    if (!os.empty()) batch += "set OS=" + os + "\r\n";
    for (size_t i = 0; i < commands.size(); ++i) {
        std::string n = std::to_string(i);
        batch += commands[i] + " > OUT" + n + ".TXT\r\n";
        for (int level = 255; level >= 0; --level) {
            batch += "if errorlevel " + std::to_string(level) + " goto S" + n + "_" + std::to_string(level) + "\r\n";
        }
        for (int level = 255; level >= 0; --level) {
            std::string l = std::to_string(level);
            batch += ":S" + n + "_" + l + "\r\necho " + l + " > ST" + n + ".TXT\r\ngoto E" + n + "\r\n";
        }
        batch += ":E" + n + "\r\n";
    }
    cli::write_file(dir / "RUN.BAT", batch);
    std::string autoexec = "mount c \"" + dir.string() + "\"\nc:\ncall RUN.BAT\nexit\n";
    cli::write_file(dir / "dosbox.conf", "[sdl]\noutput=surface\n[dosbox]\nmemsize=32\n[cpu]\ncore=normal\ncycles=max\n"
                                         "[mixer]\nnosound=true\n[speaker]\npcspeaker=false\n[midi]\nmpu401=none\n"
                                         "[autoexec]\n" + autoexec);
    auto r = cli::run("/usr/bin/dosbox", {"-conf", (dir / "dosbox.conf").string(), "-exit"},
                      {{"SDL_VIDEODRIVER", "dummy"}, {"SDL_AUDIODRIVER", "dummy"}, {"HOME", dir.string()}}, "", dir,
                      std::chrono::seconds(60));
    EXPECT_EQ(r.status, 0) << "DOSBox: " << r.err;
    std::vector<Outcome> runs;
    for (size_t i = 0; i < commands.size(); ++i) {
        std::string n = std::to_string(i);
        std::string status = cli::read_file(dir / ("ST" + n + ".TXT"));
        EXPECT_FALSE(status.empty()) << "no status of " << commands[i];
        runs.push_back({status.empty() ? -1 : std::stoi(status), cli::both::crlf_as_lf(cli::read_file(dir / ("OUT" + n + ".TXT")))});
    }
    return runs;
}

// The Linux binary under name in dir, on a machine without adapters.
Outcome linux_run(const fs::path& dir, const std::string& name, const std::vector<std::string>& args,
              const std::string& os = "") {
    fs::path program = dir / name;
    if (!fs::exists(program)) fs::copy_file(KSFLASH_BIN, program);  // a copy: "--sfx" writes it
    auto machine = cli::write_machine(dir, {{"adapters", nlohmann::json::array()}});
    cli::EnvOverrides env{{"KSFLASH_MACHINE", machine.string()}};
    if (!os.empty()) env["OS"] = os;
    auto r = cli::run(program.string(), args, env, "", dir);
    return {r.status, r.out};
}

std::string command_line(const std::string& name, const std::vector<std::string>& args) {
    std::string line = name;
    for (const auto& a : args) line += " " + a;
    return line;
}

struct Case {
    const char* what;
    const char* name;  // the program file's name
    std::vector<std::string> args;
    const char* os;
};

const Case kCases[] = {
    {"banner, then no adapter", "KSFLASH.EXE", {}, ""},
    {"usage screen", "KSFLASH.EXE", {"-h"}, ""},
    {"advanced help", "KSFLASH.EXE", {"-advanceuserhelp"}, ""},
    {"codename help", "KSFLASH.EXE", {"-zerkhelp"}, ""},
    {"-o without a size", "KSFLASH.EXE", {"-o", "-y"}, ""},
    {"-nohw", "KSFLASH.EXE", {"-nohw", "image.bin"}, ""},
    {"Windows host", "KSFLASH.EXE", {"image.bin"}, "Windows_NT"},
    {"debug name", "KSFDBG.EXE", {"-l"}, ""},
    {"-l on a PC without adapters", "KSFLASH.EXE", {"-l"}, ""},
    {"an image on a PC without adapters", "KSFLASH.EXE", {"image.bin", "-y"}, ""},
};

TEST(DosBox, ConsoleTextAndStatusAreThoseOfTheLinuxBinary) {
    // One session per host environment; every case of it in one go.
    for (const char* os : {"", "Windows_NT"}) {
        cli::TempDir dos_dir;
        fs::copy_file(KSFLASH_DOS_EXE, dos_dir / "KSFLASH.EXE");
        fs::copy_file(KSFLASH_DOS_EXE, dos_dir / "KSFDBG.EXE");
        std::vector<const Case*> cases;
        std::vector<std::string> commands;
        for (const Case& c : kCases) {
            if (std::string(c.os) != os) continue;
            cases.push_back(&c);
            commands.push_back(command_line(c.name, c.args));
        }
        std::vector<Outcome> dos = dosbox(dos_dir.path(), commands, os);
        ASSERT_EQ(dos.size(), cases.size());
        for (size_t i = 0; i < cases.size(); ++i) {
            cli::TempDir linux_dir;
            Outcome expected = linux_run(linux_dir.path(), cases[i]->name, cases[i]->args, os);
            EXPECT_EQ(dos[i].out, expected.out) << cases[i]->what;
            EXPECT_EQ(dos[i].status, expected.status) << cases[i]->what;
        }
    }
}

uint32_t word_at(const std::string& bytes, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
    return v;
}

// A copy prepared with "--sfx", an image appended on the host, then armed:
// the file is the program with the record over its marker, then the image.
TEST(DosBox, SelfFlashPreparationWritesTheRecordIntoTheCopy) {
    const std::string marker = "SfX#$R%**()ajslfjlkjozu%^x98s;ljdkfxjkhglf";
    const std::string program = cli::read_file(KSFLASH_DOS_EXE);
    const size_t at = program.find(marker);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(program.find(marker, at + 1), std::string::npos) << "the marker must be in the file once";
    std::string image(3000, '\0');
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 + 3);

    cli::TempDir dir;
    fs::copy_file(KSFLASH_DOS_EXE, dir / "SFX.EXE");
    std::vector<Outcome> prepared = dosbox(dir.path(), {"SFX.EXE --sfx"});
    cli::write_file(dir / "SFX.EXE", cli::read_file(dir / "SFX.EXE") + image);
    std::vector<Outcome> armed = dosbox(dir.path(), {"SFX.EXE"});

    cli::TempDir linux_dir;
    Outcome linux_prepared = linux_run(linux_dir.path(), "SFX.EXE", {"--sfx"});
    ASSERT_EQ(prepared.size(), 1u);
    EXPECT_EQ(prepared[0].out, linux_prepared.out);
    EXPECT_EQ(prepared[0].status, linux_prepared.status);
    ASSERT_EQ(armed.size(), 1u);
    EXPECT_EQ(armed[0].out, "\rgot parasite");
    EXPECT_EQ(armed[0].status, 0);

    std::string copy = cli::read_file(dir / "SFX.EXE");
    ASSERT_EQ(copy.size(), program.size() + image.size());
    EXPECT_EQ(copy[at], '\0');
    EXPECT_EQ(word_at(copy, at + 1), program.size()) << "where the image begins";
    EXPECT_EQ(word_at(copy, at + 5), at + 1) << "where the record is";
    EXPECT_EQ(copy.substr(at + 9, 13), std::string("got parasite\0", 13));
    EXPECT_EQ(copy.substr(at + 25, marker.size() - 25), marker.substr(25)) << "the rest of the marker";
    EXPECT_EQ(copy.substr(0, at), program.substr(0, at));
    EXPECT_EQ(copy.substr(at + marker.size(), program.size() - at - marker.size()),
              program.substr(at + marker.size()));
    EXPECT_EQ(copy.substr(program.size()), image);
}

}  // namespace
