// The harness's runs, files and comparisons, compiled once and optimised:
// the cases call them on chips of megabytes.
#include "cli/cli_harness.h"

#include <mutex>
#include <random>

namespace cli {

// The same seed gives the same sequence whatever n is, so a shorter string is the beginning of a
// longer one.
std::string random_bytes(size_t n, uint32_t seed) {
    // A case may fill the same chips again and again: chips of 64 KiB and
    // more are drawn once per process and copied.
    static std::map<std::pair<size_t, uint32_t>, std::string> drawn;
    static std::mutex guard;  // the cut matrix runs its cases on threads
    // Held to the end of the function, drawing included: a second thread that asks for the same
    // large chip waits, then finds it drawn. The returned copy is made before the lock goes.
    std::lock_guard<std::mutex> hold(guard);
    if (n >= 0x10000) {
        auto found = drawn.find({n, seed});
        if (found != drawn.end()) return found->second;
    }
    std::mt19937 draw(seed);
    std::string bytes(n, '\0');
    for (char& c : bytes) c = char(draw());
    // The key is length and seed together, so 64 KiB and 128 KiB of one seed are two entries.
    if (n >= 0x10000) drawn[{n, seed}] = bytes;
    return bytes;
}

std::string under_test(const std::string& program) {
#ifdef KSFLASH_BUILD_DIR
    const char* other = std::getenv("KSFLASH_SANITIZED_BUILD");
    // The closing slash keeps a neighbour such as /build2 from passing for /build.
    const std::string own = KSFLASH_BUILD_DIR "/";
    // With /b as this build and /s in the variable, /b/bin/x becomes /s/bin/x; a program outside
    // /b stays as given. The inner parentheses make a std::string first, since other is a plain
    // pointer.
    if (other != nullptr && program.rfind(own, 0) == 0) return other + ("/" + program.substr(own.size()));
#endif
    return program;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stream closes on return, so a run started afterwards finds the bytes in the file.
void write_file(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

fs::path write_machine(const fs::path& dir, const nlohmann::json& machine, const std::string& name) {
    fs::path file = dir / name;
    write_file(file, machine.dump(2));
    return file;
}

namespace detail {

std::string slurp(FILE* f) {
    std::string s;
    // The child wrote through the same open file and moved its position, so reading has to go back
    // to the start.
    rewind(f);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
}

std::vector<std::string> child_environment(const EnvOverrides& overrides) {
    static const char* const kCleared[] = {"KSFLASH_MACHINE", "KSFLASH_SIM_STATS", "OS"};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        // An entry without '=' is its own key, since substr then takes all of it.
        std::string key = entry.substr(0, entry.find('='));
        // An overridden variable is dropped here and added below, so the child does not see it
        // twice; one without a value just stays dropped.
        bool drop = overrides.count(key) > 0;
        for (const char* c : kCleared) drop = drop || key == c;
        if (!drop) env.push_back(entry);
    }
    // kCleared is not asked here, so a case can still pass its own KSFLASH_MACHINE.
    for (const auto& [key, value] : overrides) {
        if (value) env.push_back(key + "=" + *value);
    }
    return env;
}

}  // namespace detail

Result run_one(const std::string& binary, const std::vector<std::string>& args, const EnvOverrides& env,
               const std::string& input, const fs::path& cwd, std::chrono::seconds timeout) {
    // Files instead of pipes: the child can write any amount while nobody reads, and neither side
    // waits for the other.
    FILE* in = tmpfile();
    FILE* out = tmpfile();
    FILE* err = tmpfile();
    fwrite(input.data(), 1, input.size(), in);
    // The child reads the descriptor, not this stream's buffer, so the input must be in the file
    // and the shared position back at 0 before the fork.
    fflush(in);
    rewind(in);

    std::vector<std::string> argv_text{under_test(binary)};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of argv_text, which must not change from here until
    // execve.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = detail::child_environment(env);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    fflush(nullptr);
    pid_t pid = fork();
    // Both lists are ready before the fork because run may fork while another thread is busy, and
    // such a child should do little besides system calls. It leaves with _exit, so the test
    // program's exit handlers do not run twice.
    if (pid == 0) {
        dup2(fileno(in), 0);
        dup2(fileno(out), 1);
        dup2(fileno(err), 2);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        // Set in the child alone, so the harness's own writes stay unlimited. The ignored signal
        // and the limit both survive execve, and the limit also covers the captured output, which
        // goes to regular files.
        if (FileSizeLimit::limit() != RLIM_INFINITY) {
            // A write beyond the limit fails instead of ending the process.
            signal(SIGXFSZ, SIG_IGN);
            const rlimit file_size{FileSizeLimit::limit(), FileSizeLimit::limit()};
            if (setrlimit(RLIMIT_FSIZE, &file_size) != 0) _exit(126);
        }
        execve(argv_text[0].c_str(), argv.data(), envp.data());
        // Reached only when execve fails. 126 above means the folder or the limit could not be
        // set; a caller sees both as ordinary exit statuses.
        _exit(127);
    }

    int wstatus = 0;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // WNOHANG gives 0 while the child still runs. After the kill a blocking wait collects it, and
    // the status becomes 128 + 9 = 137.
    while (waitpid(pid, &wstatus, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    Result r;
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.out = detail::slurp(out);
    r.err = detail::slurp(err);
    fclose(in);
    fclose(out);
    fclose(err);
    return r;
}

namespace both {

std::string crlf_as_lf(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Only a CR right before an LF goes: "\r\r\n" becomes "\r\n", and the lone CR of a
        // progress line stays.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

std::string dos_program(const std::string& binary) {
#if defined(KSFLASH_DOSPC_BIN)
    // Being set is enough, whatever the value. The empty string tells run to make a single run.
    if (std::getenv("KSFLASH_BOTH_BINARIES") == nullptr) return "";
    if (binary == KSFLASH_BIN) return KSFLASH_DOS_EXE;
    if (binary == KSFLASH_LAB_BIN) return KSFLAB_DOS_EXE;
#endif
    (void)binary;
    return "";
}

std::string moved(std::string text, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text. In run, to is from with ".dos" added, so
    // searching from at again would find the same place without end.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::map<std::string, fs::path> files_below(const fs::path& dir) {
    std::map<std::string, fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        // The link test is needed because is_regular_file follows links. Folders and pipes are
        // left out as well.
        if (!e.is_symlink() && e.is_regular_file()) files[e.path().lexically_relative(dir).string()] = e.path();
    }
    return files;
}

std::vector<std::pair<off_t, off_t>> data_extents(int fd, off_t size) {
    std::vector<std::pair<off_t, off_t>> extents;
    for (off_t at = 0; at < size;) {
        off_t data = lseek(fd, at, SEEK_DATA);
        // SEEK_DATA fails when no data follows, so a file that is one hole gives an empty list.
        if (data < 0) break;
        off_t hole = lseek(fd, data, SEEK_HOLE);
        if (hole < 0) hole = size;
        extents.push_back({data, hole});
        at = hole;
    }
    return extents;
}

bool same_range(int a, int b, off_t from, off_t to) {
    std::vector<char> x(1 << 20), y(1 << 20);
    for (off_t at = from; at < to;) {
        const size_t n = size_t(std::min<off_t>(to - at, off_t(x.size())));
        // A short read counts as a difference, and an empty range as equal. pread takes its own
        // position, so the seeks of data_extents do not matter.
        if (pread(a, x.data(), n, at) != ssize_t(n) || pread(b, y.data(), n, at) != ssize_t(n)) return false;
        if (std::memcmp(x.data(), y.data(), n) != 0) return false;
        at += off_t(n);
    }
    return true;
}

bool same_file(const fs::path& a, const fs::path& b) {
    if (fs::file_size(a) != fs::file_size(b)) return false;
    const off_t size = off_t(fs::file_size(a));
    int fa = open(a.c_str(), O_RDONLY), fb = open(b.c_str(), O_RDONLY);
    bool same = fa >= 0 && fb >= 0;
    if (same) {
        auto extents = data_extents(fa, size);
        // With the same layout the holes read as zeros in both files, so comparing the data is
        // enough. Layouts may differ while the bytes agree, one file storing zeros where the other
        // has a hole; then everything is read.
        if (extents == data_extents(fb, size)) {
            for (const auto& [from, to] : extents) same = same && same_range(fa, fb, from, to);
        } else {
            same = same_range(fa, fb, 0, size);
        }
    }
    if (fa >= 0) close(fa);
    if (fb >= 0) close(fb);
    return same;
}

void copy_folder(const fs::path& from, const fs::path& to) {
    fs::create_directory(to);
    // A folder is visited before what it holds, so the parent of each target exists already.
    for (const auto& e : fs::recursive_directory_iterator(from)) {
        const fs::path target = to / e.path().lexically_relative(from);
        // Links are tested first because the other tests follow them.
        if (e.is_symlink()) {
            fs::copy_symlink(e.path(), target);
        } else if (e.is_directory()) {
            fs::create_directory(target);
        } else if (e.is_fifo()) {
            if (mkfifo(target.c_str(), 0644) != 0) ADD_FAILURE() << target << " cannot be made";
        } else if (e.is_regular_file()) {
            int in = open(e.path().c_str(), O_RDONLY);
            int out = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const off_t size = off_t(e.file_size());
            std::vector<char> piece(1 << 20);
            for (const auto& [data, hole] : data_extents(in, size)) {
                for (off_t at = data; at < hole;) {
                    const size_t want = size_t(std::min<off_t>(hole - at, off_t(piece.size())));
                    const ssize_t n = pread(in, piece.data(), want, at);
                    if (n <= 0 || pwrite(out, piece.data(), size_t(n), at) != n) break;
                    at += n;
                }
            }
            // Gives the copy its full length, including a hole at the end: a file of 1 GiB with
            // data in its first 4096 bytes gets one small write and is then extended.
            if (ftruncate(out, size) != 0) ADD_FAILURE() << target << " cannot be copied";
            close(in);
            close(out);
            fs::permissions(target, fs::status(e.path()).permissions());
        }
    }
}

}  // namespace both

Result run(const std::string& binary, const std::vector<std::string>& args, const EnvOverrides& env,
           const std::string& input, const fs::path& cwd, std::chrono::seconds timeout) {
    std::string exe = both::dos_program(binary);
    if (exe.empty()) return run_one(binary, args, env, input, cwd, timeout);
#ifdef KSFLASH_DOSPC_BIN

    std::string what = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ": " +
                       fs::path(binary).filename().string();
    for (const auto& a : args) what += " " + a;
    const fs::path tmp = fs::temp_directory_path();
    if (fs::relative(cwd, tmp).string().rfind("..", 0) == 0) {
        ADD_FAILURE() << what << ": a case of both binaries runs in a folder of its own";
        return run_one(binary, args, env, input, cwd, timeout);
    }
    const fs::path mirror = cwd.string() + ".dos";
    fs::remove_all(mirror);
    both::copy_folder(cwd, mirror);

    // Paths into the folder lead into the copy; statistics go beside both.
    EnvOverrides linux_env = env, dos_env;
    if (!linux_env.count("KSFLASH_SIM_STATS")) linux_env["KSFLASH_SIM_STATS"] = cwd.string() + ".stats.json";
    for (const auto& [key, value] : linux_env) {
        dos_env[key] = value ? std::optional<std::string>(both::moved(*value, cwd.string(), mirror.string())) : value;
    }
    if (!env.count("KSFLASH_SIM_STATS")) dos_env["KSFLASH_SIM_STATS"] = mirror.string() + ".stats.json";
    std::vector<std::string> dos_args{"--name", fs::path(binary).filename().string(), exe};
    for (const auto& a : args) dos_args.push_back(both::moved(a, cwd.string(), mirror.string()));

    // Side by side: each run has its folder, and dospc is the slower.
    auto dos_run = std::async(
        std::launch::async, [&] { return run_one(KSFLASH_DOSPC_BIN, dos_args, dos_env, input, mirror, timeout * 4); });
    Result linux = run_one(binary, args, linux_env, input, cwd, timeout);
    Result dos = dos_run.get();
    EXPECT_EQ(dos.status, linux.status) << what;
    // Paths into the copy, as the emulated PC names them, lead back; so do
    // the files of a flash in the folder of KSFLASH.EXE, C:\ on dospc, which
    // the Linux binary keeps in the folder of the machine file.
    EXPECT_EQ(both::moved(both::moved(both::crlf_as_lf(dos.out), mirror.string(), cwd.string()), "C:\\",
                          cwd.string() + "/"),
              linux.out)
        << what;
    EXPECT_EQ(both::moved(both::crlf_as_lf(dos.err), mirror.string(), cwd.string()), linux.err) << what;
    auto linux_files = both::files_below(cwd), dos_files = both::files_below(mirror);
    // The run's report names its binary and its duration; KSFLASH.EXE,
    // stopped inside the CPU emulator by the emulated PC's own end, writes
    // none then.
    const auto report = env.find("KSFLASH_REPORT");
    const std::string report_name = report != env.end() && report->second ? *report->second : "";
    for (const auto& [name, path] : linux_files) {
        auto found = dos_files.find(name);
        const bool is_report = name == report_name;
        if (found == dos_files.end()) {
            if (!(is_report && (linux.status == 3 || linux.status == 5 || linux.status == 6)))
                ADD_FAILURE() << what << ": " << name << " only from the Linux binary";
            continue;
        }
        if (is_report) {
            auto normal = [&](const fs::path& file, const std::string& from) {
                nlohmann::json r = nlohmann::json::parse(both::moved(read_file(file), from, cwd.string()), nullptr, false);
                if (r.is_object()) r.erase("binary"), r.erase("duration_ms");
                return r.dump(1);
            };
            EXPECT_EQ(normal(found->second, mirror.string()), normal(path, cwd.string())) << what << ": the report";
        } else {
            EXPECT_TRUE(both::same_file(found->second, path)) << what << ": " << name << " differs";
        }
        dos_files.erase(found);
    }
    for (const auto& [name, bytes] : dos_files) ADD_FAILURE() << what << ": " << name << " only from the DOS binary";
    std::string stats = linux_env["KSFLASH_SIM_STATS"].value_or("");
    EXPECT_EQ(read_file(*dos_env["KSFLASH_SIM_STATS"]), read_file(stats)) << what << ": statistics";
    if (!env.count("KSFLASH_SIM_STATS")) {
        fs::remove(stats);
        fs::remove(*dos_env["KSFLASH_SIM_STATS"]);
    }
    fs::remove_all(mirror);
    return linux;
#else
    return run_one(binary, args, env, input, cwd, timeout);
#endif
}

std::string without_progress(const std::string& text) {
    std::string out;
    size_t segment = 0;
    for (char c : text) {
        if (c == '\r') {
            // Cuts back to the start of the current line: "10%\r20%\rdone\n" leaves "done\n".
            // Finished lines stay, since segment moves past each LF.
            out.resize(segment);
            continue;
        }
        out += c;
        if (c == '\n') segment = out.size();
    }
    return out;
}

std::string erase_lines(uint32_t from, uint32_t to, uint32_t unit) {
    std::string out;
    // to itself is left out: 0x1000 to 0x3000 in units of 0x1000 gives lines for 1000 and 2000.
    // unit must not be 0, or at would stand still.
    for (uint32_t at = from; at < to; at += unit) {
        char line[32];
        std::snprintf(line, sizeof line, "Erase at %8.8X\n", (unsigned)at);
        out += line;
    }
    return out;
}

}  // namespace cli
