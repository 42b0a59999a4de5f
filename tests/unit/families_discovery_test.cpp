// Discovery on emulated buses, and the information blocks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "families/adapter_table.h"
#include "families/display.h"
#include "image/image_file.h"
#include "machine_fixture.h"

namespace {

// One adapter object of a machine file.
std::string adapter_json(const std::string& device_id, const std::string& more = "") {
    return R"({"device_id": ")" + device_id + "\"" + more + "}";
}

std::string machine(const std::vector<std::string>& adapters) {
    std::string out = R"({"adapters": [)";
    for (size_t i = 0; i < adapters.size(); ++i) out += (i ? ", " : "") + adapters[i];
    return out + "]}";
}

std::string with_chip(const std::string& jedec, const std::string& file) {
    return R"(, "flash": {"jedec": ")" + jedec + R"(", "contents": ")" + file + R"("})";
}

class DiscoveryTest : public MachineFixture {};

TEST_F(DiscoveryTest, OtherFunctionsOfAFamily5DeviceAreNotAdapters) {
    std::vector<std::string> adapters = {
        adapter_json("5D07", with_chip("C22014", "a0.bin")),
        adapter_json("5D07", R"(, "bus": 3, "multifunction": true)" + with_chip("C22014", "a1.bin")),
    };
    for (int fn = 1; fn < 8; ++fn) {
        adapters.push_back(adapter_json("5D07", R"(, "bus": 3, "function": )" + std::to_string(fn)));
    }
    load(machine(adapters));
    ASSERT_EQ(g_AdapterCount, 2);
    EXPECT_EQ(adapter(0)->bus, 2);
    EXPECT_EQ(adapter(1)->bus, 3);
    EXPECT_EQ(adapter(1)->devfn, 0);
    EXPECT_EQ(adapter(1)->flash_count, 1);
    EXPECT_EQ(adapter(1)->work_buffer, g_WorkBuffer);
    EXPECT_EQ(adapter(1)->work_buffer_size, 131072u);
    EXPECT_EQ(flash_info_in_use(), 2);
}

TEST_F(DiscoveryTest, EightAdaptersAtMostAndTheNinthSilently) {
    std::vector<std::string> adapters;
    for (int i = 0; i < 9; ++i) adapters.push_back(adapter_json("5D0" + std::to_string(i)));
    start_capture();
    load(machine(adapters));
    std::string text = captured();
    EXPECT_EQ(g_AdapterCount, 8);
    // Grouped by identifier in device-table order.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(adapter(i)->device_id, 0x5D00 + i);
    std::string expected;
    for (int i = 0; i < 8; ++i) expected += "Turn off CPU access\n";
    EXPECT_EQ(text, expected);
}

TEST_F(DiscoveryTest, UnknownChipLeavesTheAdapterWithoutFlash) {
    load(machine({adapter_json("5D07", R"(, "flash": {"jedec": "AB1234", "size": 524288, "contents": "u.bin"})"),
                  adapter_json("5D08", with_chip("C22014", "k.bin"))}));
    ASSERT_EQ(g_AdapterCount, 2);
    EXPECT_EQ(adapter(0)->flash_count, 0);
    EXPECT_EQ(adapter(1)->flash_count, 1);
    EXPECT_EQ(flash_info_in_use(), 1) << "the unidentified record went back to the pool";
    EXPECT_EQ(get_adapter(0x5D08, 0), adapter(1));
    EXPECT_EQ(get_adapter(5, -2), adapter(1));
}

TEST_F(DiscoveryTest, ResetPrintsForEveryAdapterBroughtUp) {
    mode_set(MODE_RESET);
    start_capture();
    load(machine({adapter_json("5D10", R"(, "index_mode": "plain")" + with_chip("C22014", "a.bin"))}));
    EXPECT_EQ(captured(), "reset target device!!\n");
    EXPECT_EQ(adapter()->flash_count, 1);
}

TEST_F(DiscoveryTest, FamiliesAcrossTheLaboratoryTable) {
    load(machine({
        adapter_json("4A01", R"(, "interface": "window_64k")" + with_chip("EF4014", "f4.bin")),
        adapter_json("5D07", with_chip("C22014", "f5.bin")),
        adapter_json("1A01", R"(, "interface": "window_c0")" + with_chip("C22014", "f1.bin")),
    }));
    // Device-table order: the family-5 identifiers come first.
    ASSERT_EQ(g_AdapterCount, 3);
    EXPECT_EQ(adapter(0)->device_id, 0x5D07);
    EXPECT_EQ(adapter(1)->device_id, 0x1A01);
    EXPECT_EQ(adapter(1)->flash_count, 0) << "the staged style is never identified";
    EXPECT_EQ(adapter(2)->device_id, 0x4A01);
    ASSERT_EQ(adapter(2)->flash_count, 1);
    EXPECT_EQ(adapter(2)->flash[0]->flash_id, 0x1440EFu);
    EXPECT_EQ(get_adapter(4, -1), adapter(2));
    EXPECT_EQ(get_adapter(1, -1), adapter(1));
}

// Family 6: function 0 of identifier A only reports the controller's mode.
TEST_F(DiscoveryTest, Family6AhciModeIsDetected) {
    struct Case {
        const char* name;
        std::string a_more;
        bool ahci;
    } cases[] = {
        {"AHCI single-function", R"(, "subclass": 6, "prog_if": 1)", true},
        {"AHCI multi-function", R"(, "subclass": 6, "prog_if": 1, "multifunction": true)", false},
        {"RAID class", R"(, "subclass": "FF", "prog_if": 0)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::reset();
        while (flash_info_in_use() > 0) free_flash_info(nullptr);
        start_capture();
        load(machine({
            adapter_json("6A01", c.a_more),
            adapter_json("6B01", R"(, "bus": 2, "device": 1, "subclass": "80", "interface": "window_64k")" +
                                     with_chip("C22014", std::string(c.ahci ? "x" : "y") + c.name[0] + ".bin")),
        }));
        std::string text = captured();
        EXPECT_EQ(adapter()->ahci_mode, c.ahci ? 1 : 0);
        EXPECT_EQ(text, c.ahci ? "Current mode is AHCI mode.\n" : "");
        ASSERT_EQ(g_AdapterCount, 1) << "identifier A is never an adapter";
        EXPECT_EQ(adapter()->device_id, 0x6B01);
        // In AHCI mode the adapter is counted but its flash interface stays down.
        EXPECT_EQ(adapter()->flash_count, c.ahci ? 0 : 1);
        EXPECT_EQ(adapter()->interface_down, c.ahci ? 1 : 0);
        EXPECT_EQ(spi_log(1).empty(), c.ahci);
        EXPECT_EQ(flash_info_in_use(), 1);
    }
}

TEST_F(DiscoveryTest, Family6KeepsOnlyItsCombinations) {
    load(machine({
        adapter_json("6C01", R"(, "subclass": "80", "interface": "window_64k")" + with_chip("C22014", "c.bin")),
        adapter_json("6D01", R"(, "subclass": "04", "interface": "window_64k")" + with_chip("C22014", "d.bin")),
        adapter_json("6B01", R"(, "class": 5, "subclass": "80", "revision": "11", "interface": "window_64k")"),
    }));
    ASSERT_EQ(g_AdapterCount, 1);
    EXPECT_EQ(adapter()->device_id, 0x6C01);
    EXPECT_EQ(adapter()->flash_count, 1);
}

TEST_F(DiscoveryTest, ShutdownClosesEveryFlashAndEmptiesTheLists) {
    load(machine({adapter_json("5D07", with_chip("C22014", "a.bin"))}));
    mode_set(MODE_VERBOSE);
    start_capture();
    shutdown_flashes();
    EXPECT_EQ(captured(), "-------Shutdown flash id   1420C2-------\n");
    EXPECT_EQ(adapter()->flash_count, 0);
}

TEST_F(DiscoveryTest, InformationBlocksAreFixedWidth) {
    load(machine({adapter_json("5D07", with_chip("C22014", "a.bin"))}));
    AdapterInfo* a = adapter();
    start_capture();
    EXPECT_EQ(print_adapter_info(a, 0, 1), 1);
    a->flash[0]->size = 524288;
    a->flash[0]->chip_select = 3;
    EXPECT_EQ(print_adapter_info(a, 7, 0), 1);
    a->flash_count = 0;
    a->rom_version = 0xFF;
    a->rom_subversion = 0x3;
    print_adapter_info(a, 255, 1);
    EXPECT_EQ(print_flash_info(a->flash[0], 1), 0);
    EXPECT_EQ(captured(),
              "----------------------- Adapter 0 Info --------------------------\n"
              "DevId:        5D07 DevFunc:        00 Bus:            02 \n"
              "ClassCode:    0104 RevId:          10 Ver:            00 \n"
              "FlashCount      01 SubVer:         00 \n"
              "Location:  02:00.0 \n"
              "-----------------------------------------------------------------\n"
              "------------------------- Flash 0 Info --------------------------\n"
              "Chip Sel:            0 ID:           001420C2 Sector Size:      4096 Bytes\n"
              "DecodeAddr:   00000000 DeviceBase:   00000000 Size:          1048576 Bytes\n"
              "----------------------- Adapter 7 Info --------------------------\n"
              "DevId:        5D07 DevFunc:        00 Bus:            02 \n"
              "ClassCode:    0104 RevId:          10 Ver:            00 \n"
              "FlashCount      01 SubVer:         00 \n"
              "Location:  02:00.0 \n"
              "-----------------------------------------------------------------\n"
              "----------------------- Adapter 255 Info --------------------------\n"
              "DevId:        5D07 DevFunc:        00 Bus:            02 \n"
              "ClassCode:    0104 RevId:          10 Ver:            FF \n"
              "FlashCount      00 SubVer:         03 \n"
              "Location:  02:00.0 \n"
              "-----------------------------------------------------------------\n"
              "------------------------- Flash 1 Info --------------------------\n"
              "Chip Sel:            3 ID:           001420C2 Sector Size:      4096 Bytes\n"
              "DecodeAddr:   00000000 DeviceBase:   00000000 Size:           524288 Bytes\n");
}

}  // namespace
