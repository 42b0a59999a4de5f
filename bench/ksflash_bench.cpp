// Benchmarks of the paths that decide how long a flash run takes: the image
// CRC, one register access through the seam, the write engine on an erased
// chip, and a whole full-image update as a technician runs it.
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

#include "adapters/adapter.h"
#include "adapters/discovery.h"
#include "adapters/regs.h"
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

int run_quietly(const std::vector<std::string>& args, const fs::path& cwd, const std::string& machine) {
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(126);
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "r", stdin);
        if (!machine.empty()) setenv("KSFLASH_MACHINE", machine.c_str(), 1);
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

}  // namespace

BENCHMARK_MAIN();
