// A small harness for end-to-end tests: run a built binary the way a
// technician does and look at everything it did.
//
//   cli::TempDir dir;                                   // fresh folder, removed afterwards
//   auto machine = cli::write_machine(dir.path(), {{"adapters", nlohmann::json::array()}});
//   auto r = cli::run(KSFLASH_BIN, {"-l"}, {{"KSFLASH_MACHINE", machine.string()}}, "", dir.path());
//   EXPECT_EQ(r.status, 0);
//   EXPECT_EQ(r.out, "...");
//
// The child gets the caller's environment without KSFLASH_MACHINE,
// KSFLASH_SIM_STATS and OS, plus the overrides (an override with no value
// unsets the variable). Standard input is the given text followed by end of
// input; standard output and error are captured whole.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace cli {

namespace fs = std::filesystem;

struct Result {
    int status;  // exit status; 128 + signal number when killed
    std::string out;
    std::string err;
};

// A program of this build, or with KSFLASH_SANITIZED_BUILD=DIR the same
// program of the build in DIR: the sanitized build runs these cases without
// compiling them again.
std::string under_test(const std::string& program);

// Environment overrides: a value sets the variable, std::nullopt unsets it.
using EnvOverrides = std::map<std::string, std::optional<std::string>>;

// A fresh folder under the system's temporary folder, removed with all its
// contents when the object goes.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "ksflash-cli-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            perror("mkdtemp");
            std::abort();
        }
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

std::string read_file(const fs::path& file);

void write_file(const fs::path& file, const std::string& bytes);

// Writes a machine description to dir/name and gives its path, ready for
// KSFLASH_MACHINE. Contents paths inside it are relative to dir.
fs::path write_machine(const fs::path& dir, const nlohmann::json& machine, const std::string& name = "machine.json");

// n bytes of a fixed sequence: the low byte of each draw of std::mt19937
// seeded with seed.
std::string random_bytes(size_t n, uint32_t seed);

namespace detail {

std::string slurp(FILE* f);

std::vector<std::string> child_environment(const EnvOverrides& overrides);

}  // namespace detail

// While one lives, the runs it covers may write files of at most this many
// bytes: a write beyond fails as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) { limit() = bytes; }
    ~FileSizeLimit() { limit() = RLIM_INFINITY; }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    static rlim_t& limit() {
        static rlim_t bytes = RLIM_INFINITY;
        return bytes;
    }
};

// Runs binary with args (argv[0] is the binary path as given) in cwd and
// waits for it, at most timeout; a run that takes longer is killed.
Result run_one(const std::string& binary, const std::vector<std::string>& args, const EnvOverrides& env = {},
               const std::string& input = "", const fs::path& cwd = fs::current_path(),
               std::chrono::seconds timeout = std::chrono::seconds(120));

// Both binaries: with KSFLASH_BOTH_BINARIES set (ctest sets it for a chosen
// set of cases), every run of ksflash or ksflash-lab also runs the same
// program as KSFLASH.EXE or KSFLAB.EXE on dospc, in a copy of the folder as
// it was before the run, and the two must agree: status, standard output
// and error (CR LF read as LF, paths into the copy as paths into the
// folder), every file of the folder, and the emulated PC's statistics. The
// Linux run's result is what the case goes on with.
namespace both {

std::string crlf_as_lf(const std::string& text);

// The DOS executable of a Linux binary, or empty.
std::string dos_program(const std::string& binary);

// text with every occurrence of from replaced by to.
std::string moved(std::string text, const std::string& from, const std::string& to);

// The regular files below dir, by their path relative to it.
std::map<std::string, fs::path> files_below(const fs::path& dir);

// The extents of a file that hold data, as the file system keeps them: a
// test may leave a sparse file of gigabytes.
std::vector<std::pair<off_t, off_t>> data_extents(int fd, off_t size);

bool same_range(int a, int b, off_t from, off_t to);

bool same_file(const fs::path& a, const fs::path& b);

// A copy of the folder as it is: symbolic links as links, and files with
// the holes they have.
void copy_folder(const fs::path& from, const fs::path& to);

}  // namespace both

Result run(const std::string& binary, const std::vector<std::string>& args, const EnvOverrides& env = {},
           const std::string& input = "", const fs::path& cwd = fs::current_path(),
           std::chrono::seconds timeout = std::chrono::seconds(120));

// Progress lines end with "\r" and are overwritten by the next one; what a
// technician reads at the end is the rest.
std::string without_progress(const std::string& text);

// The lines an erase step prints for [from, to), one per erase unit of
// unit bytes, bottom up.
std::string erase_lines(uint32_t from, uint32_t to, uint32_t unit = 0x1000);

}  // namespace cli
