// The Linux backend against a sysfs tree of its own: configuration files,
// resource lists, BAR files (plain files map like BARs) and a driver link.
// The real bus, with a kernel and the emulated adapters behind it, is
// make check-hw's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "../unit/print_capture.h"
#include "../unit/scratch_folder.h"
#include "adapters/adapter.h"
#include "adapters/discovery.h"
#include "platform/flat.h"
#include "platform/pc.h"
#include "platform/pc_linux.h"
#include "platform/pci.h"

namespace {

namespace fs = std::filesystem;

struct FakeBar {
    uint64_t start, size;
    unsigned long long flags;  // the kernel's resource flags; 0: not implemented
    uint32_t config;           // what the BAR register holds
};

constexpr unsigned long long IO = 0x40101, MEM = 0x40200, MEM64 = 0x140204;

// One function of the tree, with a config file of 256 bytes.
struct FakeFunction {
    fs::path dir;

    FakeFunction(const fs::path& root, const char* name, uint16_t vendor, uint16_t device, const FakeBar (&bars)[6]) {
        dir = root / name;
        fs::create_directories(dir);
        uint8_t config[256] = {};
        auto put32 = [&](int at, uint32_t v) { std::memcpy(config + at, &v, 4); };
        put32(0x00, uint32_t(device) << 16 | vendor);
        put32(0x08, 0x01040010);
        std::ofstream resource(dir / "resource");
        for (int b = 0; b < 6; ++b) {
            put32(0x10 + 4 * b, bars[b].config);
            const FakeBar& bar = bars[b];
            char line[80];
            std::snprintf(line, sizeof line, "0x%016llx 0x%016llx 0x%016llx\n", (unsigned long long)bar.start,
                          bar.flags ? (unsigned long long)(bar.start + bar.size - 1) : 0ull, bar.flags);
            resource << line;
            if (bar.flags == MEM || bar.flags == MEM64)
                std::ofstream(dir / ("resource" + std::to_string(b))) << std::string(bar.size, '\0');
        }
        std::ofstream(dir / "config", std::ios::binary).write(reinterpret_cast<char*>(config), sizeof config);
    }
    std::string config() const {
        std::ifstream in(dir / "config", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string bar_file(int b) const {
        std::ifstream in(dir / ("resource" + std::to_string(b)), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

// An adapter's layout: 1 MiB memory, I/O 0x100, a 64-bit memory pair of
// 64 KiB, 2 KiB memory.
constexpr FakeBar kAdapterBars[6] = {
    {0xE0000000, 0x100000, MEM, 0xE0000000}, {0, 0, 0, 0},
    {0xD000, 0x100, IO, 0xD001},             {0xE0800000, 0x10000, MEM64, 0xE0800004},
    {0, 0, 0, 0},                            {0xE0900000, 0x800, MEM, 0xE0900000},
};

class LinuxBackend : public ::testing::Test {
protected:
    ScratchFolder scratch;
    fs::path root = scratch.path() / "devices";
    void SetUp() override {
        fs::create_directories(root);
        pc_linux_set_sysfs_root(root.c_str());
    }
    void TearDown() override { pc_linux_set_sysfs_root("/sys/bus/pci/devices"); }
};

TEST_F(LinuxBackend, BusSearchAndRecordFillAnswerFromTheTreeAndNeverWriteABar) {
    FakeBar host_bridge[6] = {};
    FakeFunction bridge(root, "0000:00:00.0", 0x8086, 0x1237, host_bridge);
    FakeFunction adapter(root, "0000:02:00.0", 0x1E5B, 0x5D07, kAdapterBars);
    FakeFunction other_domain(root, "0001:03:00.0", 0x1E5B, 0x5D07, kAdapterBars);
    // Any write, even one undone later, leaves its time on the file.
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24);
    fs::last_write_time(adapter.dir / "config", long_ago);
    const std::string before = adapter.config();

    EXPECT_EQ(pci_find_device(0x1E5B, 0x5D07, 0), 0x0200);
    EXPECT_EQ(pci_find_device(0x1E5B, 0x5D07, 1), -1) << "a locator cannot name another domain";
    EXPECT_EQ(pci_cfg_read32(0, 0, 0, 0), 0x12378086u);

    AdapterInfo a{};
    ASSERT_EQ(pci_fill_adapter(&a, 0x5D07, 0, 0x1E5B), 0);
    const uint32_t bars[6] = {0xE0000000, 0, 0xD000, 0xE0800000, 0, 0xE0900000};
    // The upper half of the pair reads back all ones, as a device's does:
    // taken for an I/O register of 4 bytes.
    const uint32_t sizes[6] = {0x100000, 0, 0x100, 0x10000, 4, 0x800};
    for (int b = 0; b < 6; ++b) {
        EXPECT_EQ(a.bar[b], bars[b]) << "BAR" << b;
        EXPECT_EQ(a.bar_size[b], sizes[b]) << "BAR" << b;
    }
    EXPECT_EQ(a.class_rev, 0x01040010u);
    EXPECT_TRUE(adapter.config() == before && fs::last_write_time(adapter.dir / "config") == long_ago)
        << "a BAR of the function was written";

    // The other registers are the device's to write.
    pci_write32(2, 0, 0x0C, 0x00004000);
    uint32_t v = 0;
    pci_read32(2, 0, 0x0C, &v);
    EXPECT_EQ(v, 0x00004000u);
    EXPECT_EQ(adapter.config()[0x0D], 0x40);
}

TEST_F(LinuxBackend, FlatAccessReachesOnlyTheMemoryBars) {
    FakeFunction adapter(root, "0000:02:00.0", 0x1E5B, 0x5D07, kAdapterBars);
    flat_write32(0xE0000000 + 0xA8, 0x06000014);
    flat_write8(0xE09007FF, 0x5A);  // the last byte of the 2 KiB BAR
    EXPECT_EQ(flat_read32(0xE0000000 + 0xA8), 0x06000014u);
    const std::string bar0 = adapter.bar_file(0);
    EXPECT_EQ(bar0.substr(0xA8, 4), std::string("\x14\x00\x00\x06", 4));
    EXPECT_EQ(adapter.bar_file(5)[0x7FF], 0x5A);

    testing::internal::CaptureStderr();
    flat_write32(0xE0900800, 1);           // one past the 2 KiB BAR
    EXPECT_EQ(flat_read32(0x000000A8), 0xFFFFFFFFu);  // low memory: never /dev/mem
    EXPECT_EQ(flat_read8(0xE00FFFFF + 1), 0xFF);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "ksflash: address 0xE0900800 is in no BAR of a PCI function: not accessed\n");
    EXPECT_EQ(adapter.bar_file(5).size(), 0x800u);
}

uint16_t latched_count() {
    pc_out8(0x43, 0x00);
    const uint8_t low = pc_in8(0x40);
    return uint16_t(low | pc_in8(0x40) << 8);
}

TEST_F(LinuxBackend, TimerCountsDownInModeThreeOnTheClock) {
    // Mode 3 falls by 2 per clock of 1.193182 MHz: 2386 counts a
    // millisecond, so the "1 ms" wait of 1190 counts is half of one, as on a
    // PC whose BIOS left the timer so. The count wraps after 27 ms; a
    // stretch that took longer (a loaded machine) is measured again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const auto start = std::chrono::steady_clock::now();
        const uint16_t first = latched_count();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const uint16_t second = latched_count();
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (ms > 20) continue;
        const double counts = uint16_t(first - second);
        EXPECT_LE(counts, ms * 2386.364 + 2);
        EXPECT_GE(counts, 5 * 2386.364 * 0.98);
        return;
    }
    GTEST_SKIP() << "the machine never gave a stretch of 5 ms without a pause";
}

TEST_F(LinuxBackend, DrivenFunctionIsTouchedOnlyWithACapitalY) {
    FakeFunction adapter(root, "0000:02:00.0", 0x1E5B, 0x5D07, kAdapterBars);
    FakeFunction free_one(root, "0000:03:00.0", 0x1E5B, 0x5D08, kAdapterBars);
    fs::create_directory_symlink("../../../bus/pci/drivers/pci-stub", adapter.dir / "driver");
    PrintCapture capture;
    const std::string warning =
        "Adapter 5D07 at 0000:02:00.0 is driven by the kernel driver pci-stub.\n"
        "Reaching its flash while that driver runs can hang the adapter and the disks behind it.\n"
        "Press Capital \"Y\" to go on with it, other to leave it alone..\n";
    struct Case {
        const char* keys;
        int result;
        std::string text;
    } cases[] = {
        {"Y", 0, warning},
        {"y", -1, warning + "Adapter 5D07 at 0000:02:00.0 left alone.\n"},
        {"", -1, warning + "Adapter 5D07 at 0000:02:00.0 left alone.\n"},
    };
    for (const Case& c : cases) {
        std::ofstream("keys") << c.keys;
        ASSERT_NE(std::freopen("keys", "r", stdin), nullptr);
        PrintCapture::text.clear();
        EXPECT_EQ(pc_claim_pci_function(2, 0), c.result) << '"' << c.keys << '"';
        EXPECT_EQ(PrintCapture::text, c.text) << '"' << c.keys << '"';
    }
    PrintCapture::text.clear();
    EXPECT_EQ(pc_claim_pci_function(3, 0), 0);
    EXPECT_EQ(PrintCapture::text, "") << "no driver, no question";
}

}  // namespace
