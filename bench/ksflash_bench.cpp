// Benchmarks of the paths that decide how long a flash run takes: the image
// CRC, one register access through the seam, the write engine on an erased
// chip, a whole full-image update as a technician runs it, and the device
// time and console text of programming: per byte, and for an 8 MiB raw
// write. The device-time figures are the emulated PC's virtual time; a
// figure past its bound is reported as an error of the benchmark.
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

#include "flash/records.h"
#include "families/discovery.h"
#include "families/regs.h"
#include "base/output.h"
#include "commands/engine.h"
#include "image/image.h"
#include "image/image_file.h"
#include "platform/flat.h"
#include "sim/machine.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t MiB = 1u << 20;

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

// The default adapter (5D07, 1 MiB chip), flat memory open, adapters found.
// Returns null when the machine cannot be set up.
AdapterInfo* bring_up_machine() {
    static AdapterInfo* adapter = [] () -> AdapterInfo* {
        set_output_hook(3, reinterpret_cast<OutputHook>(&quiet_print));
        std::string json = R"({"adapters": [{"device_id": "5D07", "flash": {"jedec": "C22014", "contents": ")" +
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

bool open_as_image(const fs::path& file) {
    if (g_ImageFile.file != nullptr) std::fclose(g_ImageFile.file);
    g_ImageFile.file = std::fopen(file.c_str(), "rb");
    if (g_ImageFile.file == nullptr) return false;
    g_ImageFile.size = (uint32_t)fs::file_size(file);
    return true;
}

void BM_CrcOfFileRange16MiB(benchmark::State& state) {
    const fs::path file = work_dir() / "crc16m.bin";
    write_file(file, random_bytes(16 * MiB, 1));
    if (!open_as_image(file)) return state.SkipWithError("cannot open the file");
    for (auto _ : state) benchmark::DoNotOptimize(crc_of_file_range(0xFFFFFFFF, 0, 16 * MiB));
    state.SetBytesProcessed((int64_t)state.iterations() * 16 * MiB);
}
BENCHMARK(BM_CrcOfFileRange16MiB)->Unit(benchmark::kMillisecond);

// One indexed register read and one write per iteration: index, then data,
// each a flat access through the seam.
void BM_RegisterAccess(benchmark::State& state) {
    AdapterInfo* a = bring_up_machine();
    if (a == nullptr) return state.SkipWithError("no emulated adapter");
    uint32_t sum = 0;
    for (auto _ : state) {
        sum += a->reg_read(a, 0x04);
        a->reg_write(a, 0x04, sum & 0xFFFFFF);
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed((int64_t)state.iterations() * 2);
}
BENCHMARK(BM_RegisterAccess);

// 1 MiB through program_and_verify into an erased chip: op_update programs
// every byte in place and every piece is read back.
void BM_ProgramAndVerify1MiB(benchmark::State& state) {
    AdapterInfo* a = bring_up_machine();
    if (a == nullptr) return state.SkipWithError("no emulated adapter");
    const fs::path file = work_dir() / "pv1m.bin";
    write_file(file, random_bytes(MiB, 2));
    if (!open_as_image(file)) return state.SkipWithError("cannot open the file");
    uint64_t virtual_start = sim::virtual_us();
    for (auto _ : state) {
        state.PauseTiming();
        std::span<uint8_t> chip = sim::flash_contents(0);
        std::memset(chip.data(), 0xFF, chip.size());
        state.ResumeTiming();
        if (program_and_verify(a, a->flash[0], 0, 0, MiB, PROGRAM_FROM_FILE) != 0)
            return state.SkipWithError("program_and_verify failed");
    }
    // Device time on the emulated PC per write, for comparison with the wall clock.
    state.counters["virtual_s"] = (double)(sim::virtual_us() - virtual_start) / 1e6 / (double)state.iterations();
    state.SetBytesProcessed((int64_t)state.iterations() * MiB);
}
BENCHMARK(BM_ProgramAndVerify1MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

void report_split(benchmark::State& state, const sim::TimeSplit& from, const sim::TimeSplit& to, double per) {
    state.counters["chip_busy_us"] = (double)(to.chip_busy - from.chip_busy) / per;
    state.counters["controller_us"] = (double)(to.controller - from.controller) / per;
    state.counters["poll_pauses_us"] = (double)(to.poll_pauses - from.poll_pauses) / per;
    state.counters["registers_us"] = (double)(to.registers - from.registers) / per;
}

// Device time of the program operation alone, per byte, on the default
// adapter's page-program chip: 64 KiB of bytes that are never 0xFF into
// erased flash. At most 12 us a byte.
void BM_DeviceTimePerProgrammedByte(benchmark::State& state) {
    AdapterInfo* a = bring_up_machine();
    if (a == nullptr) return state.SkipWithError("no emulated adapter");
    constexpr uint32_t kBytes = 0x10000, kAt = 0x80000;
    std::vector<uint8_t> data = random_bytes(kBytes, 3);
    for (uint8_t& b : data) b &= 0x7F;
    uint64_t device_us = 0;
    sim::TimeSplit from{}, to{};
    for (auto _ : state) {
        state.PauseTiming();
        std::span<uint8_t> chip = sim::flash_contents(0);
        std::memset(chip.data() + kAt, 0xFF, kBytes);
        from = sim::time_split();
        const uint64_t start = sim::virtual_us();
        state.ResumeTiming();
        if (a->ops.op_write(a, a->flash[0], kAt, data.data(), kBytes) != 0)
            return state.SkipWithError("the program operation failed");
        device_us = sim::virtual_us() - start;
        to = sim::time_split();
    }
    const double per_byte = (double)device_us / kBytes;
    state.counters["device_us_per_byte"] = per_byte;
    report_split(state, from, to, kBytes);
    if (per_byte > 12.0) state.SkipWithError("more than 12 us of device time per programmed byte");
}
BENCHMARK(BM_DeviceTimePerProgrammedByte)->Unit(benchmark::kMillisecond)->Iterations(3);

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

// A 1 MiB full image (header, autoload, boot header, firmware, option ROM,
// HW_CONFIG) written by the ksflash binary onto a 2 MiB chip, with its
// prompts answered by -y.
void BM_FullImageUpdate1MiB(benchmark::State& state) {
    const fs::path dir = work_dir() / "full";
    fs::create_directories(dir);
    std::ofstream(dir / "image.json") << R"({
  "magic": "OKAPIMGF", "version": "2.3.0.2705", "image_type": 0, "image_flash_offset": "0x20000",
  "sections": [
    {"name": "AUTOLOAD", "placement": "marker", "flash_offset": 0,
     "autoload": {"entries": ["0x00100007", "0x5D071E5B"], "version": "0x0207"}},
    {"name": "BOOT_HDR", "placement": "marker", "flash_offset": "0x8D000",
     "spi_header": {"version_num": 1, "firmware_1_offset": "0x20000"}},
    {"name": "FIRMWARE", "flash_offset": "image", "fill": "C0DEF00D", "size": 1015808},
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
        return state.SkipWithError("ksimage could not build the image");
    const std::string machine = (dir / "machine.json").string();
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(dir / "flash.bin");  // an erased chip for every run
        state.ResumeTiming();
        if (run_quietly({KSFLASH_BIN, "full.img", "-newImg", "-y"}, dir, machine) != 0)
            return state.SkipWithError("the full-image update failed");
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)fs::file_size(dir / "full.img"));
}
BENCHMARK(BM_FullImageUpdate1MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A raw write of data at offset by the ksflash binary onto an 8 MiB chip
// (C2 20 17, at typical chip timing) that holds chip_before (empty: erased):
// its statistics, console text and the chip's bytes afterwards.
struct RawWrite {
    std::string stats;
    uintmax_t console = 0;
    std::vector<uint8_t> chip;
    double field(const char* key) const {
        const size_t at = stats.find(std::string("\"") + key + "\": ");
        return at == std::string::npos ? 0.0 : std::strtod(stats.c_str() + at + std::strlen(key) + 4, nullptr);
    }
};

bool raw_write_8mib_chip(const char* name, const std::vector<uint8_t>& chip_before, const std::vector<uint8_t>& data,
                         const char* offset, RawWrite* run) {
    const fs::path dir = work_dir() / name;
    fs::create_directories(dir);
    write_file(dir / "data.bin", data);
    std::ofstream(dir / "machine.json")
        << R"({"adapters": [{"device_id": "5D07", "flash": {"jedec": "C22017", "contents": "flash.bin"}}]})";
    fs::remove(dir / "flash.bin");  // created erased when missing
    if (!chip_before.empty()) write_file(dir / "flash.bin", chip_before);
    const std::string stats = (dir / "stats.json").string(), out = (dir / "out.txt").string();
    if (run_quietly({KSFLASH_BIN, "data.bin", "-forcedid", "5D07", "-raw", "-off", offset, "-y"}, dir,
                    (dir / "machine.json").string(), out, stats) != 0)
        return false;
    std::ifstream in(stats), chip(dir / "flash.bin", std::ios::binary);
    run->stats.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    run->chip.assign(std::istreambuf_iterator<char>(chip), std::istreambuf_iterator<char>());
    run->console = fs::file_size(out);
    return true;
}

void report_run(benchmark::State& state, const RawWrite& run) {
    state.counters["device_s"] = run.field("virtual_us") / 1e6;
    state.counters["chip_busy_s"] = run.field("chip_busy") / 1e6;
    state.counters["controller_s"] = run.field("controller") / 1e6;
    state.counters["poll_pauses_s"] = run.field("poll_pauses") / 1e6;
    state.counters["registers_s"] = run.field("registers") / 1e6;
    state.counters["console_bytes"] = (double)run.console;
    state.counters["program_commands"] = run.field("program_commands");
    state.counters["block_erases"] = run.field("block_erases");
    state.counters["chip_erases"] = run.field("chip_erases");
}

// 8 MiB of random bytes written raw into an erased 8 MiB chip: at most 120 s
// of device time and under 64 KiB of console text.
void BM_RawWrite8MiBIntoAnErasedChip(benchmark::State& state) {
    RawWrite run;
    for (auto _ : state) {
        if (!raw_write_8mib_chip("raw8m", {}, random_bytes(8 * MiB, 4), "0", &run))
            return state.SkipWithError("the raw write failed");
    }
    report_run(state, run);
    state.SetBytesProcessed((int64_t)state.iterations() * 8 * MiB);
    if (run.field("virtual_us") > 120e6) state.SkipWithError("more than 120 s of device time");
    if (run.console >= 65536) state.SkipWithError("64 KiB of console text or more");
}
BENCHMARK(BM_RawWrite8MiBIntoAnErasedChip)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The same write over other random bytes: every 64 KiB unit needs its
// erase, and one chip erase takes less time than the 128 of them (211 s of
// device time with the units' erases).
void BM_RawWrite8MiBOverOtherBytes(benchmark::State& state) {
    RawWrite run;
    const std::vector<uint8_t> data = random_bytes(8 * MiB, 4);
    for (auto _ : state) {
        if (!raw_write_8mib_chip("raw8m-over", random_bytes(8 * MiB, 5), data, "0", &run))
            return state.SkipWithError("the raw write failed");
    }
    report_run(state, run);
    state.SetBytesProcessed((int64_t)state.iterations() * 8 * MiB);
    if (run.chip != data) state.SkipWithError("the chip does not hold the file");
    if (run.field("virtual_us") > 135e6) state.SkipWithError("more than 135 s of device time");
}
BENCHMARK(BM_RawWrite8MiBOverOtherBytes)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// 1 MiB of random bytes at an unaligned offset over other random bytes:
// the two units at its ends are journaled and put back, the 15 between
// erased whole; no byte outside the range changes and no erase is larger
// or more than the units': 17 of 64 KiB.
void BM_RawWrite1MiBAtAnUnalignedOffset(benchmark::State& state) {
    RawWrite run;
    const std::vector<uint8_t> before = random_bytes(8 * MiB, 5), data = random_bytes(MiB, 6);
    constexpr uint32_t kOffset = 0x123457;
    for (auto _ : state) {
        if (!raw_write_8mib_chip("raw1m-unaligned", before, data, "123457", &run))
            return state.SkipWithError("the raw write failed");
    }
    report_run(state, run);
    state.SetBytesProcessed((int64_t)state.iterations() * MiB);
    std::vector<uint8_t> expected = before;
    std::copy(data.begin(), data.end(), expected.begin() + kOffset);
    if (run.chip != expected) state.SkipWithError("a byte outside the range changed, or the range is wrong");
    if (run.field("block_erases") > 17 || run.field("chip_erases") != 0) state.SkipWithError("more erases than 17 units");
}
BENCHMARK(BM_RawWrite1MiBAtAnUnalignedOffset)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
