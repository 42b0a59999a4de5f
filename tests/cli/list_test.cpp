// "-l" and the ends of a run that finds nothing to work on, as a technician
// sees them.
#include <gtest/gtest.h>

#include <string>

#include "cli/cli_harness.h"

namespace {

using nlohmann::json;

const std::string kBanner = "\r\nksflash v1.0.0.2461\n\n";
const std::string kLabBanner = "\r\nksflash-lab v1.0.0.2461\n\n";

// The adapter block: its location line gives the bus, the device and the
// function that Bus and DevFunc hold.
std::string adapter_block(int index, const std::string& device, const std::string& devfn, const std::string& bus,
                          int flash_count) {
    char count[8];
    std::snprintf(count, sizeof count, "%02d", flash_count);
    const unsigned fn = unsigned(std::stoul(devfn, nullptr, 16)) & 0xFF;
    const unsigned bus_number = unsigned(std::stoul(bus, nullptr, 16)) & 0xFF;
    char location[16];
    std::snprintf(location, sizeof location, "%02x:%02x.%x", bus_number, fn >> 3, fn & 7);
    return "----------------------- Adapter " + std::to_string(index) +
           " Info --------------------------\n"
           "DevId:        " + device + " DevFunc:        " + devfn + " Bus:            " + bus +
           " \n"
           "ClassCode:    0104 RevId:          10 Ver:            00 \n"
           "FlashCount      " + count +
           " SubVer:         00 \n"
           "Location:  " + location + " \n"
           "-----------------------------------------------------------------\n";
}

// The listing is compared byte for byte, so sector and size must come already right-aligned to
// eight columns, as "    4096" and " 1048576" are.
std::string flash_block(const std::string& id, const std::string& sector, const std::string& size) {
    return "------------------------- Flash 0 Info --------------------------\n"
           "Chip Sel:            0 ID:           " + id + " Sector Size:  " + sector +
           " Bytes\n"
           "DecodeAddr:   00000000 DeviceBase:   00000000 Size:         " + size + " Bytes\n";
}

json chip(const std::string& jedec, const std::string& file, uint32_t size = 0) {
    json f = {{"jedec", jedec}, {"contents", file}};
    // Zero leaves the key out, as the tests do for chips the program recognises; the unrecognised
    // one below states its size.
    if (size != 0) f["size"] = size;
    return f;
}

TEST(ListCommand, DefaultMachine) {
    cli::TempDir dir;
    auto r = cli::run(KSFLASH_BIN, {"-l"}, {}, "", dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kBanner + "Turn off CPU access\n" + adapter_block(0, "5D07", "00", "02", 1) +
                         flash_block("001420C2", "    4096", " 1048576"));
    EXPECT_EQ(r.err, "");
}

TEST(ListCommand, TwoAdaptersInDeviceTableOrder) {
    cli::TempDir dir;
    // The machine file names the adapters in the opposite order of the listing, so the sorting has
    // something to change: 5D07 stands second, on bus 03, yet becomes adapter 0. DevFunc is the
    // device number times eight, so device 4 shows as 20 in hex.
    json machine = {{"adapters",
                     {{{"device_id", "5D10"}, {"index_mode", "plain"}, {"flash", chip("1F4401", "b.bin")}},
                      {{"device_id", "5D07"}, {"device", 4}, {"flash", chip("EF4014", "a.bin")}}}}};
    auto file = cli::write_machine(dir.path(), machine);
    auto r = cli::run(KSFLASH_BIN, {"-l"}, {{"KSFLASH_MACHINE", file.string()}}, "", dir.path());
    EXPECT_EQ(r.status, 0);
    // 5D07 comes first in the device table; 5D10 takes plain indices and
    // needs no CPU access turned off.
    EXPECT_EQ(r.out, kBanner + "Turn off CPU access\n" + adapter_block(0, "5D07", "20", "03", 1) +
                         flash_block("001440EF", "    4096", " 1048576") + adapter_block(1, "5D10", "00", "02", 1) +
                         flash_block("0001441F", "    4096", "  524288"));
}

TEST(ListCommand, EachChipShowsTheUnitItsRecordErases) {
    // C2 20 16 stands for revisions whose 0x20 erases 4 KiB or 64 KiB: its
    // record erases 64 KiB with 0xD8, right on all of them, and says so.
    // Byte-program parts whose third byte tells their size show that size.
    struct Case {
        const char* jedec;
        // The identifier bytes as one word, the first byte lowest: C2 20 16 shows as 001620C2.
        const char* id;
        const char* sector;
        const char* size;
    } cases[] = {
        {"C22016", "001620C2", "   65536", " 4194304"},
        {"BF258C", "008C25BF", "    4096", "  262144"},
        {"BF254B", "004B25BF", "    4096", " 8388608"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.jedec);
        // Every case gets a fresh directory, so the a.bin of one chip is not there for the next
        // one of another size.
        cli::TempDir dir;
        json machine = {{"adapters", {{{"device_id", "5D07"}, {"flash", chip(c.jedec, "a.bin")}}}}};
        auto file = cli::write_machine(dir.path(), machine);
        auto r = cli::run(KSFLASH_BIN, {"-l"}, {{"KSFLASH_MACHINE", file.string()}}, "", dir.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, kBanner + "Turn off CPU access\n" + adapter_block(0, "5D07", "00", "02", 1) +
                             flash_block(c.id, c.sector, c.size));
    }
}

TEST(ListCommand, UnknownChipIsListedWithoutFlashAndStopsOtherCommands) {
    cli::TempDir dir;
    json machine = {{"adapters", {{{"device_id", "5D07"}, {"flash", chip("AB1234", "u.bin", 524288)}}}}};
    auto file = cli::write_machine(dir.path(), machine);
    cli::EnvOverrides env = {{"KSFLASH_MACHINE", file.string()}};

    auto listing = cli::run(KSFLASH_BIN, {"-l"}, env, "", dir.path());
    EXPECT_EQ(listing.status, 0);
    EXPECT_EQ(listing.out, kBanner + "Turn off CPU access\n" + adapter_block(0, "5D07", "00", "02", 0));

    // This test creates no image.bin: the run stops at the missing flash before the file matters,
    // and still exits with 0.
    auto flash = cli::run(KSFLASH_BIN, {"image.bin"}, env, "", dir.path());
    EXPECT_EQ(flash.status, 0);
    EXPECT_EQ(flash.out, kBanner + "Turn off CPU access\nNo supported flash found!!\n");
    // The simulated chip file holds the erased state over its full 524288 bytes, so a single
    // programmed byte would show.
    EXPECT_EQ(cli::read_file(dir / "u.bin"), std::string(524288, '\xFF')) << "nothing was written";
}

TEST(ListCommand, LabBinaryReportsAhciMode) {
    cli::TempDir dir;
    // Only the second adapter gets a block. The first, class 01 subclass 06 interface 01, is an
    // AHCI controller in PCI terms and leads to the mode line instead, so 6B01 becomes adapter 0.
    json machine = {{"adapters",
                     {{{"device_id", "6A01"}, {"subclass", 6}, {"prog_if", 1}},
                      {{"device_id", "6B01"},
                       {"device", 1},
                       {"bus", 2},
                       {"subclass", "80"},
                       {"interface", "window_64k"},
                       {"flash", chip("C22014", "b.bin")}}}}};
    auto file = cli::write_machine(dir.path(), machine);
    auto r = cli::run(KSFLASH_LAB_BIN, {"-l"}, {{"KSFLASH_MACHINE", file.string()}}, "", dir.path());
    EXPECT_EQ(r.status, 0);
    std::string block = adapter_block(0, "6B01", "08", "02", 0);
    // adapter_block always writes class 0104, while subclass "80" makes it 0180 here. The first
    // match is the class field, as no text before it contains 0104, and the equal length keeps the
    // columns.
    block.replace(block.find("0104"), 4, "0180");
    EXPECT_EQ(r.out, kLabBanner + "Current mode is AHCI mode.\n" + block);
}

}  // namespace
