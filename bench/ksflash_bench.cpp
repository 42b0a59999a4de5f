// Benchmarks of the paths that decide how long a flash run takes: the image
// CRC, one register access through the seam, the write engine on an erased
// chip, a whole full-image update as a technician runs it, and the device
// time and console text of programming: per byte, and for 8 MiB raw writes
// into an erased chip, over other bytes, again onto the chip that holds
// them, and 1 MiB at an unaligned offset. The device-time figures are the emulated PC's virtual time at typical
// chip timing, with the split of where it went; a figure past its bound,
// or a benchmark that cannot run, is reported as an error and fails the
// program.
//
//   ksflash_bench [--smoke] [benchmark options]
//
// --smoke: every benchmark once, on small sizes, without the bounds: that
// the benchmarks still run, in seconds (make check).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "families/adapter_table.h"
#include "families/discovery.h"
#include "flash/records.h"
#include "base/output.h"
#include "commands/engine.h"
#include "image/image.h"
#include "image/image_file.h"
#include "platform/flat.h"
#include "sim/machine.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t KiB = 1u << 10, MiB = 1u << 20;

// What each benchmark works on; the smoke run's sizes are small.
struct Sizes {
    int iterations;
    bool bounds;
    uint32_t crc;                // bytes of the image CRC
    uint32_t program_and_verify; // bytes written into an erased chip in-process
    uint32_t per_byte;           // bytes of the per-byte device time
    uint32_t full_firmware;      // FIRMWARE bytes of the full image
    uint32_t raw;                // bytes of the raw writes at offset 0
    uint32_t raw_chip;           // the chip they go into: its size
    const char* raw_jedec;       // and its identifier (64 KiB and chip erases alone)
    uint32_t unaligned;          // bytes of the raw write at an unaligned offset
    uint32_t unaligned_offset;
};
constexpr Sizes kFull = {3, true, 16 * MiB, MiB, 64 * KiB, 1015808, 8 * MiB, 8 * MiB, "C22017", MiB, 0x123457};
constexpr Sizes kSmoke = {1, false, MiB, 64 * KiB, 4 * KiB, 64 * KiB, 512 * KiB, 2 * MiB, "C22015", 64 * KiB, 0x12345};
const Sizes* g_Sizes = &kFull;

// The bounds of the device time (typical chip timing, C2 20 17). The chip
// itself takes 6.25 us a byte at four bytes a command, and every command
// carries three controller commands of about 2 us that no chip busy time
// covers (its write enable, the latch's status read, the status read that
// sees the chip done): so 7.75 us a byte is the floor before any register
// access, and the benchmarks print it measured (floor_*). Over other bytes
// the floor is 119.2 s: the chip erase's 50 s, the programs' 52.3 s and
// the commands'.
constexpr double kPerByteBoundUs = 9.0;
constexpr double kRawWriteBoundS = 90.0;
constexpr double kRawOverBoundS = 132.0;
constexpr double kRawRewriteBoundS = 7.5;

bool g_Failed = false;

void fail(benchmark::State& state, const char* why) {
    g_Failed = true;
    state.SkipWithError(why);
}

int quiet_print(const char*, ...) { return 0; }

// A folder of its own for the emulated flash and the files, removed at exit.
const fs::path& work_dir() {
    static fs::path dir = [] {
        std::string pattern = (fs::temp_directory_path() / "ksflash-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(work_dir(), ignored);
        });
        return fs::path(pattern);
    }();
    return dir;
}

void write_file(const fs::path& file, const std::vector<uint8_t>& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = (uint8_t)gen();
    return v;
}

// The default adapter (5D07) with an 8 MiB C2 20 17 chip, flat memory open,
// adapters found. Returns null when the machine cannot be set up.
AdapterInfo* bring_up_machine() {
    static AdapterInfo* adapter = [] () -> AdapterInfo* {
        set_output_hook(3, reinterpret_cast<OutputHook>(&quiet_print));
        std::string json = R"({"adapters": [{"device_id": "5D07", "flash": {"jedec": "C22017", "contents": ")" +
                           (work_dir() / "adapter0.bin").string() + R"("}}]})";
        if (!sim::use_machine_json(json, work_dir().string()).empty()) return nullptr;
        enable_a20();
        enter_unreal_mode();
        discover_adapters();
        AdapterInfo* a = get_adapter(0, 0);
        return a != nullptr && a->flash_count > 0 ? a : nullptr;
    }();
    return adapter;
}

// The controller's own time of one command that keeps no chip busy: a
// read of four bytes.
double controller_command_us(AdapterInfo* a) {
    uint8_t word[4];
    const uint64_t before = sim::time_split().controller;
    if (a->ops.op_read(a, a->flash[0], 0, word, 4) != 0) return 0;
    return (double)(sim::time_split().controller - before);
}

bool open_as_image(const fs::path& file) {
    if (g_ImageFile.file != nullptr) std::fclose(g_ImageFile.file);
    g_ImageFile.file = std::fopen(file.c_str(), "rb");
    if (g_ImageFile.file == nullptr) return false;
    g_ImageFile.size = (uint32_t)fs::file_size(file);
    return true;
}

void BM_CrcOfFileRange(benchmark::State& state) {
    const uint32_t n = g_Sizes->crc;
    const fs::path file = work_dir() / "crc.bin";
    write_file(file, random_bytes(n, 1));
    if (!open_as_image(file)) return fail(state, "cannot open the file");
    for (auto _ : state) benchmark::DoNotOptimize(crc_of_file_range(0xFFFFFFFF, 0, n));
    state.SetBytesProcessed((int64_t)state.iterations() * n);
}

// One indexed register read and one write per iteration, each a flat
// access through the seam (the index goes out when it changes).
void BM_RegisterAccess(benchmark::State& state) {
    AdapterInfo* a = bring_up_machine();
    if (a == nullptr) return fail(state, "no emulated adapter");
    uint32_t sum = 0;
    for (auto _ : state) {
        sum += a->reg_read(a, 0x04);
        a->reg_write(a, 0x04, sum & 0xFFFFFF);
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed((int64_t)state.iterations() * 2);
}

// Bytes through program_and_verify into an erased chip: op_update programs
// every byte in place and every piece is read back.
void BM_ProgramAndVerify(benchmark::State& state) {
    AdapterInfo* a = bring_up_machine();
    if (a == nullptr) return fail(state, "no emulated adapter");
    const uint32_t n = g_Sizes->program_and_verify;
    const fs::path file = work_dir() / "pv.bin";
    write_file(file, random_bytes(n, 2));
    if (!open_as_image(file)) return fail(state, "cannot open the file");
    uint64_t virtual_start = sim::virtual_us();
    for (auto _ : state) {
        state.PauseTiming();
        std::span<uint8_t> chip = sim::flash_contents(0);
        std::memset(chip.data(), 0xFF, n);
        state.ResumeTiming();
        if (program_and_verify(a, a->flash[0], 0, 0, n, PROGRAM_FROM_FILE) != 0)
            return fail(state, "program_and_verify failed");
    }
    // Device time on the emulated PC per write, for comparison with the wall clock.
    state.counters["virtual_s"] = (double)(sim::virtual_us() - virtual_start) / 1e6 / (double)state.iterations();
    state.SetBytesProcessed((int64_t)state.iterations() * n);
}

void report_split(benchmark::State& state, const sim::TimeSplit& from, const sim::TimeSplit& to, double per) {
    state.counters["chip_busy_us"] = (double)(to.chip_busy - from.chip_busy) / per;
    state.counters["controller_us"] = (double)(to.controller - from.controller) / per;
    state.counters["poll_pauses_us"] = (double)(to.poll_pauses - from.poll_pauses) / per;
    state.counters["registers_us"] = (double)(to.registers - from.registers) / per;
}

// Device time of the program operation alone, per byte: bytes that are
// never 0xFF into erased flash, four a command.
void BM_DeviceTimePerProgrammedByte(benchmark::State& state) {
    AdapterInfo* a = bring_up_machine();
    if (a == nullptr) return fail(state, "no emulated adapter");
    const uint32_t n = g_Sizes->per_byte, at = 0x80000;
    std::vector<uint8_t> data = random_bytes(n, 3);
    for (uint8_t& b : data) b &= 0x7F;
    uint64_t device_us = 0, commands = 0;
    sim::TimeSplit from{}, to{};
    for (auto _ : state) {
        state.PauseTiming();
        std::span<uint8_t> chip = sim::flash_contents(0);
        std::memset(chip.data() + at, 0xFF, n);
        from = sim::time_split();
        const uint64_t start = sim::virtual_us(), programs = sim::stats(0).program_commands;
        state.ResumeTiming();
        if (a->ops.op_write(a, a->flash[0], at, data.data(), n) != 0)
            return fail(state, "the program operation failed");
        device_us = sim::virtual_us() - start;
        commands = sim::stats(0).program_commands - programs;
        to = sim::time_split();
    }
    const double per_byte = (double)device_us / n;
    state.counters["device_us_per_byte"] = per_byte;
    report_split(state, from, to, n);
    state.counters["controller_us_per_program"] = (double)(to.controller - from.controller) / (double)commands;
    state.counters["floor_us_per_byte"] =
        ((double)(to.chip_busy - from.chip_busy) + 3 * controller_command_us(a) * (double)commands) / n;
    if (g_Sizes->bounds && per_byte > kPerByteBoundUs) fail(state, "more device time per programmed byte than the bound");
}

// Runs a binary in cwd with its console text going to out (or nowhere) and
// its statistics to stats (or nowhere).
int run_quietly(const std::vector<std::string>& args, const fs::path& cwd, const std::string& machine,
                const std::string& out = "/dev/null", const std::string& stats = "") {
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(126);
        std::freopen(out.c_str(), "w", stdout);
        std::freopen("/dev/null", "r", stdin);
        if (!machine.empty()) setenv("KSFLASH_MACHINE", machine.c_str(), 1);
        if (!stats.empty()) setenv("KSFLASH_SIM_STATS", stats.c_str(), 1);
        std::vector<char*> argv;
        for (const std::string& s : args) argv.push_back(const_cast<char*>(s.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// A full image (header, autoload, boot header, firmware, option ROM,
// HW_CONFIG) written by the ksflash binary onto a 2 MiB chip, with its
// prompts answered by -y. The boot header sits below the firmware, which
// it must not overlap.
void BM_FullImageUpdate(benchmark::State& state) {
    const fs::path dir = work_dir() / "full";
    fs::create_directories(dir);
    std::ofstream(dir / "image.json") << R"({
  "magic": "OKAPIMGF", "version": "2.3.0.2705", "image_type": 0, "image_flash_offset": "0x20000",
  "sections": [
    {"name": "AUTOLOAD", "placement": "marker", "flash_offset": 0,
     "autoload": {"entries": ["0x00100007", "0x5D071E5B"], "version": "0x0207"}},
    {"name": "BOOT_HDR", "placement": "marker", "flash_offset": "0x2000",
     "spi_header": {"version_num": 1, "firmware_1_offset": "0x20000"}},
    {"name": "FIRMWARE", "flash_offset": "image", "fill": "C0DEF00D", "size": )"
                                      << g_Sizes->full_firmware << R"(},
    {"name": "OPROM", "placement": "marker", "flash_offset": "0x18000", "file": "oprom.bin"},
    {"name": "HW_CONFIG", "flash_offset": "image", "hw_config": [{"vendors": ["1E5B"], "devices": ["5D07"]}]}
  ]
})";
    std::ofstream(dir / "machine.json")
        << R"({"adapters": [{"device_id": "5D07", "flash": {"jedec": "C22015", "contents": "flash.bin"}}]})";
    if (run_quietly({KSIMAGE_BIN, "rom", "-o", "oprom.bin", "--vendor-id", "0x1E5B", "--device-id", "0x5D07",
                     "--pcir-offset", "0x1C", "--version-text", "BENCH BIOS 1.00", "--version", "1",
                     "--subversion", "0"},
                    dir, "") != 0 ||
        run_quietly({KSIMAGE_BIN, "build", "image.json", "-o", "full.img"}, dir, "") != 0)
        return fail(state, "ksimage could not build the image");
    const std::string machine = (dir / "machine.json").string();
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(dir / "flash.bin");  // an erased chip for every run
        state.ResumeTiming();
        if (run_quietly({KSFLASH_BIN, "full.img", "-newImg", "-y"}, dir, machine) != 0)
            return fail(state, "the full-image update failed");
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)fs::file_size(dir / "full.img"));
}

// The statistics file of a run: its device time, the split and the counts.
struct RunStats {
    std::string text;
    double field(const char* key) const {
        const size_t at = text.find(std::string("\"") + key + "\": ");
        return at == std::string::npos ? 0.0 : std::strtod(text.c_str() + at + std::strlen(key) + 4, nullptr);
    }
};

RunStats read_stats(const fs::path& file) {
    std::ifstream in(file);
    return {std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())};
}

// The device time of a run, its split, its commands and console text.
double report_run(benchmark::State& state, const RunStats& s, uintmax_t console) {
    const double device_s = s.field("virtual_us") / 1e6;
    state.counters["device_s"] = device_s;
    state.counters["chip_busy_s"] = s.field("chip_busy") / 1e6;
    state.counters["controller_s"] = s.field("controller") / 1e6;
    state.counters["poll_pauses_s"] = s.field("poll_pauses") / 1e6;
    state.counters["registers_s"] = s.field("registers") / 1e6;
    state.counters["program_commands"] = s.field("program_commands");
    state.counters["read_commands"] = s.field("read_commands");
    state.counters["block_erases"] = s.field("block_erases");
    state.counters["chip_erases"] = s.field("chip_erases");
    state.counters["console_bytes"] = (double)console;
    // The chip's time and the controller commands no chip time covers:
    // three for each program command, one for each read.
    AdapterInfo* a = bring_up_machine();
    const double command_us = a != nullptr ? controller_command_us(a) : 0;
    state.counters["floor_s"] =
        (s.field("chip_busy") + command_us * (3 * s.field("program_commands") + s.field("read_commands"))) / 1e6;
    return device_s;
}

// A raw write of data at offset by the ksflash binary, in a folder of its
// own, onto the raw chip (C2 20 17 for 8 MiB, at typical chip timing) that
// holds before (empty: erased; null: what the folder's last run left).
// Fails the benchmark when the run fails, reports a protocol error or
// leaves the chip holding anything but before with data over it. Inside a
// benchmark's loop (timed) the run alone is timed.
struct RawWrite {
    RunStats stats;
    uintmax_t console = 0;
};

bool raw_write(benchmark::State& state, const char* name, const std::vector<uint8_t>* before,
               const std::vector<uint8_t>& data, uint32_t offset, RawWrite* run, bool timed = true) {
    if (timed) state.PauseTiming();
    const fs::path dir = work_dir() / name;
    fs::create_directories(dir);
    write_file(dir / "data.bin", data);
    std::ofstream(dir / "machine.json") << R"({"adapters": [{"device_id": "5D07", "flash": {"jedec": ")"
                                        << g_Sizes->raw_jedec << R"(", "contents": "flash.bin"}}]})";
    std::vector<uint8_t> expected;
    if (before != nullptr) {
        fs::remove(dir / "flash.bin");  // created erased when missing
        if (!before->empty()) write_file(dir / "flash.bin", *before);
        expected = before->empty() ? std::vector<uint8_t>(g_Sizes->raw_chip, 0xFF) : *before;
    } else {
        std::ifstream chip(dir / "flash.bin", std::ios::binary);
        expected.assign(std::istreambuf_iterator<char>(chip), std::istreambuf_iterator<char>());
    }
    std::copy(data.begin(), data.end(), expected.begin() + offset);
    const std::string stats = (dir / "stats.json").string(), out = (dir / "out.txt").string();
    char off[16];
    std::snprintf(off, sizeof off, "%X", offset);
    if (timed) state.ResumeTiming();
    const int status = run_quietly({KSFLASH_BIN, "data.bin", "-forcedid", "5D07", "-raw", "-off", off, "-y"}, dir,
                                   (dir / "machine.json").string(), out, stats);
    if (timed) state.PauseTiming();
    run->stats = read_stats(stats);
    run->console = fs::file_size(out);
    std::ifstream chip(dir / "flash.bin", std::ios::binary);
    const bool holds =
        std::vector<uint8_t>(std::istreambuf_iterator<char>(chip), std::istreambuf_iterator<char>()) == expected;
    if (timed) state.ResumeTiming();
    if (status != 0) return fail(state, "the raw write failed"), false;
    if (!holds) return fail(state, "the chip does not hold the file over what it held"), false;
    if (run->stats.field("protocol_errors") != 0) return fail(state, "protocol errors"), false;
    return true;
}

// One raw write per iteration (write: false when it failed) and its device
// time against bound_s (0: none).
template <typename Write>
void raw_write_benchmark(benchmark::State& state, const char* name, uint32_t bytes, double bound_s, Write write) {
    RawWrite run;
    for (auto _ : state) {
        if (!write(name, &run)) return;
    }
    const double device_s = report_run(state, run.stats, run.console);
    state.SetBytesProcessed((int64_t)state.iterations() * bytes);
    if (g_Sizes->bounds && bound_s > 0 && device_s > bound_s) fail(state, "more device time than the bound");
}

// Random bytes into an erased chip, under 64 KiB of console text.
void BM_RawWriteIntoAnErasedChip(benchmark::State& state) {
    const std::vector<uint8_t> data = random_bytes(g_Sizes->raw, 4), erased;
    raw_write_benchmark(state, "raw", g_Sizes->raw, kRawWriteBoundS, [&](const char* name, RawWrite* run) {
        if (!raw_write(state, name, &erased, data, 0, run)) return false;
        if (g_Sizes->bounds && run->console >= 65536) return fail(state, "64 KiB of console text or more"), false;
        return true;
    });
}

// The same write over other random bytes: every 64 KiB unit needs its
// erase, and one chip erase takes less time than the 128 of them (211 s of
// device time with the units' erases).
void BM_RawWriteOverOtherBytes(benchmark::State& state) {
    const std::vector<uint8_t> before = random_bytes(g_Sizes->raw_chip, 5), data = random_bytes(g_Sizes->raw, 4);
    raw_write_benchmark(state, "raw-over", g_Sizes->raw, kRawOverBoundS, [&](const char* name, RawWrite* run) {
        return raw_write(state, name, &before, data, 0, run);
    });
}

// The same file again onto the chip that holds it: every unit is read and
// found in place, no erase and no program command goes out.
void BM_RawRewriteOfTheSameBytes(benchmark::State& state) {
    const std::vector<uint8_t> data = random_bytes(g_Sizes->raw, 4), erased;
    RawWrite first;
    if (!raw_write(state, "raw-again", &erased, data, 0, &first, false)) return;
    raw_write_benchmark(state, "raw-again", g_Sizes->raw, kRawRewriteBoundS, [&](const char* name, RawWrite* run) {
        if (!raw_write(state, name, nullptr, data, 0, run)) return false;
        const RunStats& s = run->stats;
        if (s.field("program_commands") + s.field("sector_erases") + s.field("block_erases") + s.field("chip_erases") != 0)
            return fail(state, "the identical rewrite changed the chip"), false;
        return true;
    });
}

// Random bytes at an unaligned offset over other random bytes: the two
// units at its ends are journaled and put back, those between erased
// whole; no byte outside the range changes and no erase is larger or more
// than the units' (17 of 64 KiB for 1 MiB).
void BM_RawWriteAtAnUnalignedOffset(benchmark::State& state) {
    const Sizes& z = *g_Sizes;
    const std::vector<uint8_t> before = random_bytes(z.raw_chip, 5), data = random_bytes(z.unaligned, 6);
    const double units = (z.unaligned_offset + z.unaligned - 1) / (64 * KiB) - z.unaligned_offset / (64 * KiB) + 1;
    raw_write_benchmark(state, "raw-unaligned", z.unaligned, 0, [&](const char* name, RawWrite* run) {
        if (!raw_write(state, name, &before, data, z.unaligned_offset, run)) return false;
        if (run->stats.field("block_erases") > units || run->stats.field("chip_erases") != 0)
            return fail(state, "more erases than the units the range touches"), false;
        return true;
    });
}

std::string size_name(uint32_t bytes) {
    return bytes % MiB == 0 ? std::to_string(bytes / MiB) + "MiB" : std::to_string(bytes / KiB) + "KiB";
}

void register_benchmarks() {
    const Sizes& z = *g_Sizes;
    const int n = z.iterations;
    using benchmark::RegisterBenchmark;
    auto* crc = RegisterBenchmark(("BM_CrcOfFileRange" + size_name(z.crc)).c_str(), BM_CrcOfFileRange);
    crc->Unit(benchmark::kMillisecond);
    auto* access = RegisterBenchmark("BM_RegisterAccess", BM_RegisterAccess);
    if (!z.bounds) crc->Iterations(1), access->Iterations(1000);  // the smoke run: once is enough
    RegisterBenchmark(("BM_ProgramAndVerify" + size_name(z.program_and_verify)).c_str(), BM_ProgramAndVerify)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(n);
    RegisterBenchmark("BM_DeviceTimePerProgrammedByte", BM_DeviceTimePerProgrammedByte)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(n);
    RegisterBenchmark("BM_FullImageUpdate", BM_FullImageUpdate)->Unit(benchmark::kMillisecond)->Iterations(n)
        ->UseRealTime();
    struct Raw {
        std::string name;
        void (*fn)(benchmark::State&);
    };
    const Raw raws[] = {
        {"BM_RawWrite" + size_name(z.raw) + "IntoAnErasedChip", BM_RawWriteIntoAnErasedChip},
        {"BM_RawWrite" + size_name(z.raw) + "OverOtherBytes", BM_RawWriteOverOtherBytes},
        {"BM_RawRewrite" + size_name(z.raw) + "OfTheSameBytes", BM_RawRewriteOfTheSameBytes},
        {"BM_RawWrite" + size_name(z.unaligned) + "AtAnUnalignedOffset", BM_RawWriteAtAnUnalignedOffset},
    };
    for (const Raw& r : raws)
        RegisterBenchmark(r.name.c_str(), r.fn)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::strcmp(argv[i], "--smoke") == 0)
            g_Sizes = &kSmoke;
        else
            args.push_back(argv[i]);
    }
    int count = (int)args.size();
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;
    register_benchmarks();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_Failed) std::fprintf(stderr, "ksflash_bench: a benchmark failed or passed its bound\n");
    return g_Failed ? 1 : 0;
}
