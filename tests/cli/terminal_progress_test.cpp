// Progress a person watches: on a terminal (a pseudo-terminal here) every
// long step is one line overwritten in place, at most once per 4 KiB, and
// what stays on the screen is what a piped run prints; the piped text and
// the device time are as they were.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_harness.h"

namespace {

using nlohmann::json;
using Args = std::vector<std::string>;

// Runs the program on a pseudo-terminal that passes its bytes unchanged
// (no LF to CR LF), and gives what it wrote there.
cli::Result run_on_terminal(const Args& args, const cli::EnvOverrides& env, const cli::fs::path& cwd,
                            const Args& program = {cli::under_test(KSFLASH_BIN)}) {
    std::vector<std::string> argv_text = program;
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = cli::detail::child_environment(env);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        termios t{};
        tcgetattr(STDOUT_FILENO, &t);
        t.c_oflag &= ~tcflag_t(OPOST);
        tcsetattr(STDOUT_FILENO, TCSANOW, &t);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        execve(argv_text[0].c_str(), argv.data(), envp.data());
        _exit(127);
    }
    cli::Result r{};
    char buffer[4096];
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) r.out.append(buffer, size_t(n));
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// The screen a terminal shows at the end: "\r" goes back to the start of
// the line and later characters cover earlier ones; blanks at line ends go.
std::string screen(const std::string& text) {
    std::vector<std::string> lines(1);
    size_t column = 0;
    for (char c : text) {
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            lines.emplace_back();
            column = 0;
        } else {
            std::string& line = lines.back();
            if (line.size() <= column) line.resize(column + 1, ' ');
            line[column++] = c;
        }
    }
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string line = lines[i];
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + (i + 1 < lines.size() ? "\n" : "");
    }
    return out;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(TerminalProgress, OneLineOverwrittenAtMostOncePer4KiBAndThePipedTextAsItWas) {
    cli::TempDir dir;
    cli::write_file(dir / "chip.bin", cli::random_bytes(0x100000, 5));
    const json manifest = {
        {"sections",
         {{{"name", "FIRMWARE"}, {"placement", "marker"}, {"flash_offset", "0x40000"}, {"fill", "C3A5"},
           {"size", 0x6000}},
          {{"name", "HW_CONFIG"},
           {"flash_offset", "image"},
           {"hw_config", json::array({{{"vendors", {"1E5B"}}, {"devices", {"5D07"}}}})}}}}};
    cli::write_file(dir / "new.json", manifest.dump());
    ASSERT_EQ(cli::run_one(KSIMAGE_BIN, {"build", "new.json", "-o", "new.img"}, {}, "", dir.path()).status, 0);
    const std::string machine =
        cli::write_machine(dir.path(), {{"adapters", {{{"device_id", "5D07"},
                                                       {"flash", {{"jedec", "C22014"}, {"contents", "chip.bin"}}}}}}})
            .string();
    struct Step {
        const char* why;
        Args args;
        const char* progress;  // the progress line's own words
        size_t most;           // progress lines at most: one per 4 KiB and one for each step's end
    };
    const Step steps[] = {
        // Without -v a piped update shows no progress at all.
        {"a full-image update", {"new.img", "-newImg", "-y"}, "Write at", 2 * (0x6000 / 0x1000 + 2)},
        {"a backup of 16 KiB", {"-bkup", "-raw", "-did", "5D07", "-len", "4000", "-name", "out.bin"}, "Reading >>",
         0x4000 / 0x1000},
        {"an erase of four sectors", {"-erase", "-off", "40000", "-size", "4000", "-y"}, "Erase at", 4},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.why);
        const std::string chip = cli::read_file(dir / "chip.bin");
        auto env = [&](const char* stats) {
            return cli::EnvOverrides{{"KSFLASH_MACHINE", machine}, {"KSFLASH_SIM_STATS", (dir / stats).string()}};
        };
        const cli::Result piped = cli::run_one(KSFLASH_BIN, step.args, env("piped.json"), "", dir.path());
        const std::string piped_chip = cli::read_file(dir / "chip.bin");
        cli::write_file(dir / "chip.bin", chip);
        const cli::Result shown = run_on_terminal(step.args, env("shown.json"), dir.path());
        EXPECT_EQ(shown.status, piped.status);
        EXPECT_EQ(shown.status, 0) << shown.out;
        EXPECT_TRUE(cli::read_file(dir / "chip.bin") == piped_chip) << "the same bytes written";
        EXPECT_EQ(cli::read_file(dir / "shown.json"), cli::read_file(dir / "piped.json"))
            << "printing costs no device time";

        // The progress is there, one line overwritten, and no more often
        // than once per 4 KiB.
        const size_t lines = count(shown.out, step.progress);
        EXPECT_GT(lines, 0u) << shown.out;
        EXPECT_LE(lines, step.most) << shown.out;
        EXPECT_EQ(shown.out.back(), '\n') << "the terminal's next line starts on a line of its own";
        // What stays on the screen is what the piped run leaves there, but
        // for the progress lines: a step's last one may stay where the
        // piped run has its lines or an empty one.
        auto without_progress_lines = [&](const std::string& text) {
            std::string out, line;
            std::istringstream in(screen(text));
            while (std::getline(in, line)) {
                if (line.find(step.progress) != std::string::npos || line.find("Verify") != std::string::npos)
                    line.clear();
                if (!(line.empty() && out.size() >= 2 && out.substr(out.size() - 2) == "\n\n")) out += line + "\n";
            }
            return out;
        };
        EXPECT_EQ(without_progress_lines(shown.out), without_progress_lines(piped.out));
        EXPECT_LE(count(screen(shown.out), step.progress), 1u) << screen(shown.out);

        // KSFLASH.EXE sees the terminal through its handle's device bit and
        // shows the same.
        if (std::string(step.why) != "a full-image update") continue;
        cli::write_file(dir / "chip.bin", chip);
        const cli::Result dos = run_on_terminal(step.args, env("dos.json"), dir.path(),
                                                {KSFLASH_DOSPC_BIN, "--name", "ksflash", KSFLASH_DOS_EXE});
        EXPECT_EQ(dos.status, 0);
        EXPECT_EQ(cli::both::crlf_as_lf(dos.out), shown.out);
        EXPECT_EQ(cli::read_file(dir / "dos.json"), cli::read_file(dir / "piped.json"));
    }
}

}  // namespace
