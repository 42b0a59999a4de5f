// The PCI bus search and the adapter record fill on the emulated PC.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "flash/records.h"
#include "families/discovery.h"
#include "platform/pci.h"
#include "sim/machine.h"

namespace {

// Checks how PCI functions are found and how an adapter record is filled, on emulated machines
// described in JSON. A search takes vendor, device and a match index and gives a packed locator,
// or -1 when there are too few matches. The fill takes the same keys, then reads identity, base
// addresses and sizes from configuration space. Each test must load its machine before any PCI
// call.
void use_machine(const std::string& json) { ASSERT_EQ(sim::use_machine_json(json), "") << json; }

// Bus takes bits 8 to 15, device bits 3 to 7 and function bits 0 to 2, so locator(3, 2, 1) is
// 0x311. A device above 31 or a function above 7 would spill into the next field.
int locator(int bus, int device, int function) { return bus << 8 | device << 3 | function; }

TEST(PciFindDevice, CountsMatchesInBusDeviceFunctionOrder) {
    // Listed out of order on purpose: the search order is the bus's, not
    // the machine file's. A remembered bus gives the same answers from one
    // reading of it: two port accesses of 1 us for each of the 65536
    // functions.
    uint64_t elapsed[2] = {};
    for (bool remember : {false, true}) {
        SCOPED_TRACE(remember ? "remembered bus" : "live search");
        use_machine(R"({"adapters": [
            {"device_id": "5D07", "bus": 4, "device": 0, "function": 0},
            {"device_id": "5D07", "bus": 3, "device": 2, "function": 1},
            {"device_id": "5D07", "bus": 3, "device": 2, "function": 0, "multifunction": true},
            {"device_id": "5D08", "bus": 1, "device": 0, "function": 0},
            {"device_id": "5D07", "vendor_id": "1E5A", "bus": 0, "device": 1, "function": 0},
            {"device_id": "5D07", "bus": 255, "device": 31, "function": 7}
        ]})");
        PciBus remembered;
        remembered.state = BUS_UNREAD;
        PciBus* bus = remember ? &remembered : nullptr;
        const uint64_t start = sim::virtual_us();
        EXPECT_EQ(pci_find_device(0x1E5B, 0x5D07, 0, bus), locator(3, 2, 0));
        EXPECT_EQ(pci_find_device(0x1E5B, 0x5D07, 1, bus), locator(3, 2, 1));
        EXPECT_EQ(pci_find_device(0x1E5B, 0x5D07, 2, bus), locator(4, 0, 0));
        EXPECT_EQ(pci_find_device(0x1E5B, 0x5D07, 3, bus), 0xFFFF);
        EXPECT_EQ(pci_find_device(0x1E5B, 0x5D07, 4, bus), -1);
        EXPECT_EQ(pci_find_device(0x1E5A, 0x5D07, 0, bus), locator(0, 1, 0));
        EXPECT_EQ(pci_find_device(0x1E5B, 0x5D08, 0, bus), locator(1, 0, 0));
        EXPECT_EQ(pci_find_device(0x1E5B, 0x5D09, 0, bus), -1);
        elapsed[remember] = sim::virtual_us() - start;
    }
    EXPECT_NEAR(double(elapsed[1]), 65536.0 * 2, 100.0);
    EXPECT_GT(elapsed[0], 3 * 65536u * 2);
}

TEST(PciFindDevice, LastLocatorIsNotNotFound) {
    use_machine(R"({"adapters": [{"device_id": "5D07", "bus": 255, "device": 31, "function": 7}]})");
    // 0xFFFF is a valid locator, 65535 as an int. Narrowed to 16 bits it could not be told from
    // -1.
    EXPECT_EQ(pci_find_device(0x1E5B, 0x5D07, 0), 0xFFFF);
    AdapterInfo a{};
    ASSERT_EQ(pci_fill_adapter(&a, 0x5D07, 0, 0x1E5B), 0);
    EXPECT_EQ(a.bus, 255);
    EXPECT_EQ(a.devfn, 0xFF);
}

TEST(PciFillAdapter, RecordsIdentityBasesAndSizes) {
    use_machine(R"({"adapters": [{
        "device_id": "5D07", "bus": 6, "device": 3, "function": 2,
        "class": 1, "subclass": 6, "prog_if": 1, "revision": 33, "multifunction": true,
        "bars": [
            {"base": "0xE0000000", "size": "0x20000", "io": false},
            null,
            {"base": "0xD100", "size": "0x100", "io": true},
            {"base": "0xE1000000", "size": "0x1000000", "io": false},
            null,
            {"base": "0xE0900000", "size": "0x800", "io": false}
        ]}]})");
    AdapterInfo a;
    // The filler shows which fields get written: empty BARs must turn into 0, and fields outside
    // the fill must keep 0xEE.
    memset(&a, 0xEE, sizeof a);
    ASSERT_EQ(pci_fill_adapter(&a, 0x5D07, 0, 0x1E5B), 0);
    EXPECT_EQ(a.vendor_id, 0x1E5B);
    EXPECT_EQ(a.device_id, 0x5D07);
    EXPECT_EQ(a.bus, 6);
    EXPECT_EQ(a.devfn, 3 << 3 | 2);
    // Class 1, subclass 6, interface 1 and revision 33 (0x21), from the top byte down.
    EXPECT_EQ(a.class_rev, 0x01060121u);
    EXPECT_EQ(a.header_dword >> 23 & 1u, 1u);

    struct Bar {
        uint32_t base, size;
    } expected[6] = {{0xE0000000, 0x20000}, {0, 0}, {0xD100, 0x100}, {0xE1000000, 0x1000000},
                     {0, 0},           {0xE0900000, 0x800}};
    for (int b = 0; b < 6; ++b) {
        EXPECT_EQ(a.bar[b], expected[b].base) << "BAR" << b;
        EXPECT_EQ(a.bar_size[b], expected[b].size) << "BAR" << b;
    }

    // Sizing gave every register its value back: the raw bits, type bits
    // included, read as before.
    uint32_t raw = 0;
    // Offset 0x18 is BAR 2, at 0x10 + 2 * 4. Bit 0 marks I/O space, so base 0xD100 reads as
    // 0xD101.
    pci_read32(6, 3 << 3 | 2, 0x18, &raw);
    EXPECT_EQ(raw, 0xD101u);
    pci_read32(6, 3 << 3 | 2, 0x10, &raw);
    EXPECT_EQ(raw & ~0xFu, 0xE0000000u);
    // Fields this fill does not own are left alone.
    EXPECT_EQ(a.reg_base, 0xEEEEEEEEu);
    EXPECT_EQ(a.flash_count, 0xEE);
}

// With the type bits masked off, the size is the inverted read-back plus one: 0xFFFE0000 gives
// 0x1FFFF + 1 = 0x20000, and 0xFFFFFF01 gives 0xFF + 1 = 0x100.
TEST(PciFillAdapter, SizeComesFromTheAllOnesReadBack) {
    // The written-all-ones read-back of each register, and the size it means.
    struct Case {
        const char* bar;
        uint32_t size;
    } cases[] = {
        {R"({"base": "0xE0000000", "size": "0x20000", "io": false})", 0x20000},  // reads back 0xFFFE0000
        {R"({"base": "0xD000", "size": "0x100", "io": true})", 0x100},           // reads back 0xFFFFFF01
        {"null", 0},
    };
    for (auto& c : cases) {
        use_machine(std::string(R"({"adapters": [{"device_id": "5D07", "bars": [null, )") + c.bar +
                    R"(, null, null, null, {"base": "0xE0900000", "size": "0x800", "io": false}]}]})");
        AdapterInfo a{};
        ASSERT_EQ(pci_fill_adapter(&a, 0x5D07, 0, 0x1E5B), 0) << c.bar;
        EXPECT_EQ(a.bar_size[1], c.size) << c.bar;
    }
}

TEST(PciFillAdapter, MissingFunctionLeavesTheRecordUntouched) {
    use_machine(R"({"adapters": [{"device_id": "5D07"}]})");
    AdapterInfo a, before;
    memset(&a, 0x5C, sizeof a);
    // A byte copy takes any padding along too, which the memcmp below compares.
    memcpy(&before, &a, sizeof a);
    EXPECT_EQ(pci_fill_adapter(&a, 0x5D07, 1, 0x1E5B), -1);
    EXPECT_EQ(pci_fill_adapter(&a, 0x5D07, 0, 0x1E5A), -1);
    EXPECT_EQ(memcmp(&a, &before, sizeof a), 0);
}

TEST(PciConfig, MechanismOneAndBiosWordsSeeTheSameRegisters) {
    use_machine(R"({"adapters": [{"device_id": "5D07", "bus": 2, "device": 5, "function": 1}]})");
    EXPECT_EQ(pci_cfg_read32(2, 5, 1, 0), 0x5D071E5Bu);
    EXPECT_EQ(pci_cfg_read32(2, 5, 0, 0), 0xFFFFFFFFu);  // absent function
    uint16_t word = 0;
    // Offset 2 is the upper half of the first dword, where the device ID lies above the vendor ID.
    EXPECT_EQ(pci_bios_read16(2, 5 << 3 | 1, 2, &word), 0);
    EXPECT_EQ(word, 0x5D07);
    uint32_t dword = 0;
    pci_read32(2, 5 << 3 | 1, 0, &dword);
    EXPECT_EQ(dword, 0x5D071E5Bu);
}

}  // namespace
