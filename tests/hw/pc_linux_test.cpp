// The Linux backend against a sysfs tree of its own: configuration files,
// resource lists, BAR files (plain files map like BARs), the enable and
// power files and driver links. The real bus, with a kernel and the
// emulated adapters behind it, is make check-hw's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "../unit/print_capture.h"
#include "../unit/scratch_folder.h"
#include "flash/records.h"
#include "families/discovery.h"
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
constexpr unsigned long long UNSET = 0x20000000, DISABLED = 0x10000000;

// A death test's expected standard error, exactly.
std::string exactly(const std::string& text) {
    std::string pattern = "^";
    for (char c : text) {
        if (std::strchr(".[]{}()\\*+?^$|", c) != nullptr) pattern += '\\';
        pattern += c;
    }
    return pattern + "$";
}

std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One function of the tree, with a config file of 256 bytes that decodes
// its BARs, an enable file that reads 0 and power/control "on", as the
// kernel shows a function that no driver has taken.
struct FakeFunction {
    fs::path dir;

    FakeFunction(const fs::path& devices, const char* name, uint16_t vendor, uint16_t device,
                 const FakeBar (&bars)[6], uint16_t command = 0x0003) {
        dir = devices / name;
        fs::create_directories(dir / "power");
        uint8_t config[256] = {};
        auto put32 = [&](int at, uint32_t v) { std::memcpy(config + at, &v, 4); };
        put32(0x00, uint32_t(device) << 16 | vendor);
        put32(0x04, command);
        put32(0x08, 0x01040010);
        std::ofstream resource(dir / "resource");
        for (int b = 0; b < 6; ++b) {
            put32(0x10 + 4 * b, bars[b].config);
            const FakeBar& bar = bars[b];
            char line[80];
            std::snprintf(line, sizeof line, "0x%016llx 0x%016llx 0x%016llx\n", (unsigned long long)bar.start,
                          bar.flags ? (unsigned long long)(bar.start + bar.size - 1) : 0ull, bar.flags);
            resource << line;
            if (bar.flags & 0x200) {
                const fs::path file = dir / ("resource" + std::to_string(b));
                std::ofstream{file};
                fs::resize_file(file, bar.size);  // sparse: a BAR of any size costs nothing
            }
        }
        std::ofstream(dir / "config", std::ios::binary).write(reinterpret_cast<char*>(config), sizeof config);
        std::ofstream(dir / "enable") << "0\n";
        std::ofstream(dir / "power" / "control") << "on\n";
    }
    std::string config() const { return contents(dir / "config"); }
    std::string bar_file(int b) const { return contents(dir / ("resource" + std::to_string(b))); }
    std::string file(const char* name) const {
        std::string text = contents(dir / name);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    void bind(const char* driver) const {
        fs::create_directory_symlink(std::string("../../../bus/pci/drivers/") + driver, dir / "driver");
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
    fs::path sys = scratch.path() / "sys";
    fs::path devices = sys / "bus" / "pci" / "devices";
    void SetUp() override {
        fs::create_directories(devices);
        pc_linux_set_sysfs_root(sys.c_str());
    }
    void TearDown() override { pc_linux_set_sysfs_root("/sys"); }
    // A new run on the tree without the adapter at 02:00.0, for a table's
    // next case to make again.
    void start_again_without_the_adapter() {
        pc_linux_set_sysfs_root(sys.c_str());
        fs::remove_all(devices / "0000:02:00.0");
    }
    // The keys the driver question reads.
    void keys(const char* text) {
        std::ofstream("keys") << text;
        ASSERT_NE(std::freopen("keys", "r", stdin), nullptr);
    }
};

TEST_F(LinuxBackend, BusSearchAndRecordFillAnswerFromEveryDomainAndNeverWriteConfigurationSpace) {
    FakeBar host_bridge[6] = {};
    FakeFunction bridge(devices, "0000:00:00.0", 0x8086, 0x1237, host_bridge);
    FakeFunction adapter(devices, "0000:02:00.0", 0x1E5B, 0x5D07, kAdapterBars);
    FakeFunction other_domain(devices, "10000:03:00.0", 0x1E5B, 0x5D07, kAdapterBars);
    // Any write, even one undone later, leaves its time on the file.
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24);
    fs::last_write_time(adapter.dir / "config", long_ago);
    const std::string before = adapter.config();

    EXPECT_EQ(pci_find_device(0x1E5B, 0x5D07, 0), 0x0200);
    EXPECT_EQ(pci_find_device(0x1E5B, 0x5D07, 1), 1 << 16 | 0x0300) << "the second domain, searched after the first";
    EXPECT_EQ(pci_find_device(0x1E5B, 0x5D07, 2), -1);
    EXPECT_EQ(pc_select_pci_domain(0), 0);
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
    EXPECT_EQ(a.domain, 0u);
    EXPECT_EQ(a.class_rev, 0x01040010u);
    AdapterInfo far{};
    ASSERT_EQ(pci_fill_adapter(&far, 0x5D07, 1, 0x1E5B), 0);
    EXPECT_EQ(far.domain, 0x10000u);
    EXPECT_EQ(far.bus, 3);
    char text[PCI_LOCATION_SIZE];
    EXPECT_STREQ(pci_location_text(text, far.domain, far.bus, far.devfn), "10000:03:00.0");
    EXPECT_STREQ(pci_location_text(text, 1, 0xA3, 0x1F << 3 | 7), "0001:a3:1f.7");
    EXPECT_STREQ(pci_location_text(text, 0, 2, 0), "02:00.0");

    // Nothing but the BAR sizing is the program's to write, and that goes to
    // the copy.
    pc_select_pci_domain(0);
    testing::internal::CaptureStderr();
    pci_write32(2, 0, 0x0C, 0x00004000);
    pci_write32(2, 0, 0x04, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ksflash: configuration register 0x0C of 02:00.0 is not the program's to write: not written\n");
    EXPECT_TRUE(adapter.config() == before && fs::last_write_time(adapter.dir / "config") == long_ago)
        << "the configuration space of the function was written";
}

TEST_F(LinuxBackend, FlatAccessReachesOnlyTheBarsOfTheClaimedAdapter) {
    FakeFunction adapter(devices, "0000:02:00.0", 0x1E5B, 0x5D07, kAdapterBars);
    // A disk beside it, its BAR right after the adapter's last.
    const FakeBar disk_bars[6] = {{0xE0900800, 0x800, MEM, 0xE0900800}};
    FakeFunction disk(devices, "0000:03:00.0", 0x1B36, 0x0010, disk_bars);
    disk.bind("nvme");
    const std::string disk_before = disk.bar_file(0);

    testing::internal::CaptureStderr();
    flat_write32(0xE0000000 + 0xA8, 0x06000014);  // before the claim: not reached
    EXPECT_EQ(adapter.bar_file(0).substr(0xA8, 4), std::string(4, '\0'));
    ASSERT_EQ(pc_claim_pci_function(0, 2, 0), 0);
    flat_write32(0xE0000000 + 0xA8, 0x06000014);
    flat_write8(0xE09007FF, 0x5A);  // the last byte of the 2 KiB BAR
    EXPECT_EQ(flat_read32(0xE0000000 + 0xA8), 0x06000014u);
    EXPECT_EQ(adapter.bar_file(0).substr(0xA8, 4), std::string("\x14\x00\x00\x06", 4));
    EXPECT_EQ(adapter.bar_file(5)[0x7FF], 0x5A);

    flat_write32(0xE0900800, 1);  // the disk's first register
    flat_write32(0xE09007FE, 1);  // across the end of the adapter's BAR into the disk's
    EXPECT_EQ(flat_read32(0xE0900800), 0xFFFFFFFFu);
    EXPECT_EQ(flat_read32(0x000000A8), 0xFFFFFFFFu);  // low memory: never /dev/mem
    EXPECT_EQ(flat_read8(0xE00FFFFF + 1), 0xFF);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "ksflash: address 0xE00000A8 is in no BAR of an adapter in use: not accessed\n");
    EXPECT_TRUE(disk.bar_file(0) == disk_before) << "the disk's registers were written";
    EXPECT_EQ(adapter.bar_file(5).size(), 0x800u);
}

// The review's case: a family-4 adapter whose 64-bit BAR0 the firmware put
// above 4 GiB, and a disk whose BAR lies where the BAR's low dword points.
// Discovery, identification included, reaches the adapter's own BAR through
// an alias below 4 GiB, and no byte of the disk's.
TEST_F(LinuxBackend, BarAboveFourGibIsReachedThroughAnAliasAndNeverThroughItsLowDword) {
    const FakeBar high[6] = {{0x8E0000000ull, 0x100000, MEM64, 0xE0000004}, {0, 0, 0, 8}};
    FakeFunction adapter(devices, "0000:02:00.0", 0x1E5A, 0x4A01, high);
    const FakeBar disk_bars[6] = {{0xE0000000, 0x100000, MEM, 0xE0000000}};
    FakeFunction disk(devices, "0000:03:00.0", 0x1B36, 0x0010, disk_bars);
    disk.bind("nvme");
    const std::string disk_before = disk.bar_file(0);
    PrintCapture capture;
    testing::internal::CaptureStderr();
    discover_adapters();
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_EQ(g_AdapterCount, 1);
    const AdapterInfo& a = g_AdapterTable[0];
    EXPECT_EQ(a.bar[0], 0x80000000u) << "the alias";
    EXPECT_EQ(a.bar[1], 0u);
    EXPECT_EQ(a.bar_size[0], 0x100000u);
    EXPECT_TRUE(disk.bar_file(0) == disk_before) << "the disk's registers were written";
    EXPECT_TRUE(adapter.bar_file(0) != std::string(0x100000, '\0')) << "the adapter's registers were not reached";
    EXPECT_EQ(said, "");
}

// A BAR the kernel gives no usable address: the access inside it says which
// and why and ends the run, nothing mapped or written; a claim that has
// such a BAR it does not use goes on.
TEST_F(LinuxBackend, UnusableBarEndsTheRunAtItsFirstAccess) {
    struct Case {
        const char* name;
        FakeBar bar5;
        uint32_t address;
        const char* line;
    } cases[] = {
        {"unassigned", {0, 0x800, MEM | UNSET, 0}, 0xA8,
         "ksflash: BAR5 of 02:00.0 is unassigned (the kernel found it no room): not reached\n"},
        {"disabled", {0xE0900000, 0x800, MEM | DISABLED, 0xE0900000}, 0xE09000A8,
         "ksflash: BAR5 of 02:00.0 is disabled by the kernel: not reached\n"},
        {"at 0", {0, 0x800, MEM, 0}, 0xA8, "ksflash: BAR5 of 02:00.0 starts at address 0: not reached\n"},
        {"moved", {0xE0900000, 0x800, MEM, 0xE0A00000}, 0xE0A000A8,
         "ksflash: BAR5 of 02:00.0 holds 0xE0A00000 where the kernel put it at 0xE0900000: not reached\n"},
        {"too large above 4 GiB", {0x100000000ull, 0x80000000, MEM64, 0x4}, 0xA8,
         "ksflash: BAR4 of 02:00.0 lies above 4 GiB with no room below it for the program: not reached\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_again_without_the_adapter();
        FakeBar bars[6];
        std::copy(std::begin(kAdapterBars), std::end(kAdapterBars), bars);
        const bool wide = (c.bar5.flags & 0x100000) != 0;
        if (wide) {
            bars[4] = c.bar5;  // the pair 4 and 5
            bars[5] = {0, 0, 0, 1};
        } else {
            bars[5] = c.bar5;
        }
        FakeFunction adapter(devices, "0000:02:00.0", 0x1E5B, 0x5D07, bars);
        const int b = wide ? 4 : 5;
        const bool small = c.bar5.size <= 0x100000;
        const std::string before = small ? adapter.bar_file(b) : "";
        ASSERT_EQ(pc_claim_pci_function(0, 2, 0), 0);
        flat_write32(0xE0000000, 1);  // BAR0 serves
        EXPECT_EQ(adapter.bar_file(0)[0], 1);
        EXPECT_EXIT(flat_write32(c.address, 0x12345678), testing::ExitedWithCode(1), exactly(c.line));
        if (small) {
            EXPECT_TRUE(adapter.bar_file(b) == before) << "the BAR's file was written";
        }
    }
}

// A function that decodes its BARs is left as it is, only kept awake for
// the run; the kernel's enable is asked for where it does not (below).
TEST_F(LinuxBackend, ClaimKeepsTheFunctionAwakeAndPutsItBack) {
    FakeFunction adapter(devices, "0000:02:00.0", 0x1E5B, 0x5D07, kAdapterBars);
    std::ofstream(adapter.dir / "power" / "control") << "auto\n";
    ASSERT_EQ(pc_claim_pci_function(0, 2, 0), 0);
    EXPECT_EQ(adapter.file("power/control"), "on");
    EXPECT_EQ(adapter.file("enable"), "0");
    pc_linux_set_sysfs_root(sys.c_str());
    EXPECT_EQ(adapter.file("power/control"), "auto");
}

// Memory decode still off after the kernel enabled it, or the function
// asleep: every access would be an Unsupported Request. The run ends before
// the first, and what the claim changed is put back (enable "1" written,
// then "0").
TEST_F(LinuxBackend, FunctionThatDoesNotDecodeOrSleepsIsRefusedBeforeAnyAccess) {
    struct Case {
        const char* name;
        uint16_t command;
        bool asleep;
        const char* line;
    } cases[] = {
        {"memory decode off", 0x0001, false,
         "ksflash: 02:00.0 does not decode its memory BARs although the kernel has it enabled: it cannot be used\n"},
        {"I/O decode off", 0x0002, false,
         "ksflash: 02:00.0 does not decode its I/O BARs although the kernel has it enabled: it cannot be used\n"},
        {"D3hot", 0x0003, true,
         "ksflash: 02:00.0 is asleep (D3hot) although the kernel has it enabled: it cannot be used\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_again_without_the_adapter();
        FakeFunction adapter(devices, "0000:02:00.0", 0x1E5B, 0x5D07, kAdapterBars, c.command);
        if (c.asleep) {
            // Status: a capability list; at 0x40 the power management one,
            // its control and status register saying D3hot.
            std::fstream config(adapter.dir / "config", std::ios::in | std::ios::out | std::ios::binary);
            const uint8_t status[2] = {0x10, 0x00}, pointer = 0x40, pm[6] = {0x01, 0x00, 0x03, 0x00, 0x03, 0x00};
            config.seekp(0x06).write(reinterpret_cast<const char*>(status), 2);
            config.seekp(0x34).write(reinterpret_cast<const char*>(&pointer), 1);
            config.seekp(0x40).write(reinterpret_cast<const char*>(pm), 6);
        }
        EXPECT_EXIT(pc_claim_pci_function(0, 2, 0), testing::ExitedWithCode(1), exactly(c.line));
        EXPECT_EQ(contents(adapter.dir / "enable"), "0") << "the kernel was not asked, or it was not put back";
        EXPECT_TRUE(adapter.bar_file(0) == std::string(0x100000, '\0')) << "a BAR was reached";
    }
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

// The question names every function of the adapter's slot that a driver
// drives; only a capital Y claims the adapter.
TEST_F(LinuxBackend, DrivenSlotIsTouchedOnlyWithACapitalY) {
    FakeFunction adapter(devices, "0000:02:00.0", 0x1E5B, 0x5D07, kAdapterBars);
    FakeFunction sata(devices, "0000:02:00.1", 0x1E5B, 0x5D07, {});
    FakeFunction free_one(devices, "0000:03:00.0", 0x1E5B, 0x5D08, kAdapterBars);
    FakeFunction far(devices, "0001:04:00.0", 0x1E5B, 0x5D09, kAdapterBars);
    far.bind("pci-stub");
    // A claim keeps the function awake: the mark of a touched one.
    std::ofstream(adapter.dir / "power" / "control") << "auto\n";
    const std::string tail =
        "Press Capital \"Y\" to go on with it, other to leave it alone..\n";
    struct Case {
        const char* name;
        const char* own;  // drivers of function 0 and function 1, or null
        const char* other;
        const char* keys;
        int result;
        std::string text;
    } cases[] = {
        {"own, Y", "pci-stub", nullptr, "Y", 0,
         "Adapter 5D07 at 02:00.0 is driven by the kernel driver pci-stub.\n"
         "Reaching its flash while that driver runs can hang the adapter and the disks behind it.\n" + tail},
        {"own, y", "pci-stub", nullptr, "y", -1,
         "Adapter 5D07 at 02:00.0 is driven by the kernel driver pci-stub.\n"
         "Reaching its flash while that driver runs can hang the adapter and the disks behind it.\n" + tail +
             "Adapter 5D07 at 02:00.0 left to its driver pci-stub.\n"},
        {"own, end of input", "pci-stub", nullptr, "", -1,
         "Adapter 5D07 at 02:00.0 is driven by the kernel driver pci-stub.\n"
         "Reaching its flash while that driver runs can hang the adapter and the disks behind it.\n" + tail +
             "Adapter 5D07 at 02:00.0 left to its driver pci-stub.\n"},
        {"the other function", nullptr, "ahci", "n", -1,
         "Adapter 5D07 at 02:00.0 shares its slot with 02:00.1, driven by the kernel driver ahci.\n"
         "Reaching its flash while that driver runs can hang the adapter and the disks behind it.\n" + tail +
             "Adapter 5D07 at 02:00.0 left to the driver ahci of 02:00.1.\n"},
        {"both", "pci-stub", "ahci", "n", -1,
         "Adapter 5D07 at 02:00.0 is driven by the kernel driver pci-stub.\n"
         "Adapter 5D07 at 02:00.0 shares its slot with 02:00.1, driven by the kernel driver ahci.\n"
         "Reaching its flash while those drivers run can hang the adapter and the disks behind it.\n" + tail +
             "Adapter 5D07 at 02:00.0 left to its driver pci-stub.\n"},
    };
    PrintCapture capture;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pc_linux_set_sysfs_root(sys.c_str());
        fs::remove(adapter.dir / "driver");
        fs::remove(sata.dir / "driver");
        if (c.own) adapter.bind(c.own);
        if (c.other) sata.bind(c.other);
        keys(c.keys);
        PrintCapture::text.clear();
        EXPECT_EQ(pc_claim_pci_function(0, 2, 0), c.result);
        EXPECT_EQ(PrintCapture::text, c.text);
        EXPECT_EQ(adapter.file("power/control"), c.result == 0 ? "on" : "auto") << "touched although left alone";
    }
    PrintCapture::text.clear();
    EXPECT_EQ(pc_claim_pci_function(0, 3, 0), 0);
    EXPECT_EQ(PrintCapture::text, "") << "no driver, no question";
    keys("n");
    EXPECT_EQ(pc_claim_pci_function(1, 4, 0), -1);
    EXPECT_NE(PrintCapture::text.find("Adapter 5D09 at 0001:04:00.0 left to its driver pci-stub.\n"), std::string::npos)
        << PrintCapture::text;
}

TEST_F(LinuxBackend, MoreFunctionsThanTheTableHoldsIsSaid) {
    for (int i = 0; i < 1030; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "0000:%02x:%02x.%x", i / 256 + 0x10, i / 8 % 32, i % 8);
        fs::create_directories(devices / name);
        std::ofstream(devices / name / "config");
    }
    testing::internal::CaptureStderr();
    pci_cfg_read32(0, 0, 0, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ksflash: 1030 PCI functions are listed, more than the 1024 looked at: an adapter among the 6 others "
              "is not found\n");
}

// The line for each way a process may be kept from the adapters; null
// leaves the error's own text to say it.
TEST(LinuxRefusal, EachCaseHasItsLine) {
    struct Case {
        int error;
        bool root, container;
        const char* lockdown;
        const char* line;
    } cases[] = {
        {EACCES, false, false, "", "only root can reach the PCI adapters"},
        {EACCES, false, true, "integrity", "only root can reach the PCI adapters"},
        {EROFS, true, false, "",
         "/sys is mounted read-only: the PCI adapters are reached once it is read-write (mount -o remount,rw /sys)"},
        {EROFS, true, true, "",
         "/sys is read-only in this container: the PCI adapters are reached from the host or a privileged container"},
        {EPERM, true, false, "integrity",
         "the kernel is locked down (integrity): it lets no program reach a PCI adapter's registers"},
        {EPERM, true, true, "",
         "root of this container may not reach the PCI adapters: run it on the host or in a privileged container"},
        {EPERM, true, false, nullptr,
         "the kernel refused root the access: it may be locked down (see /sys/kernel/security/lockdown)"},
        {EPERM, true, false, "", nullptr},
        {EACCES, true, false, nullptr, nullptr},
        {ENOENT, true, true, "integrity", nullptr},
    };
    for (const Case& c : cases) {
        const char* line = pc_linux_refusal(c.error, c.root, c.container, c.lockdown);
        EXPECT_STREQ(line, c.line) << strerror(c.error) << (c.root ? " root" : " user")
                                   << (c.container ? " container " : " ") << (c.lockdown ? c.lockdown : "?");
    }
}

TEST_F(LinuxBackend, LockedDownKernelIsSaidBeforeAnythingIsRead) {
    FakeFunction adapter(devices, "0000:02:00.0", 0x1E5B, 0x5D07, kAdapterBars);
    fs::create_directories(sys / "kernel" / "security");
    std::ofstream(sys / "kernel" / "security" / "lockdown") << "none [integrity] confidentiality\n";
    EXPECT_EXIT(pci_find_device(0x1E5B, 0x5D07, 0), testing::ExitedWithCode(1),
                exactly("ksflash: the kernel is locked down (integrity): it lets no program reach a PCI adapter's "
                        "registers\n"));
}

}  // namespace
