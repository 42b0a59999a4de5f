// The PCI bus through mechanism #1 and the BIOS, base address sizing, and
// the interval timer against the virtual clock.
#include "sim_test_support.h"

namespace {

using namespace simtest;
using nlohmann::json;

class Pci : public SimTest {};

// Bit 31 enables the access. Bus 255, device 31, function 7, register 0x0C gives 0x80FFFF0C.
// Nothing is masked, so arguments must be in range and reg a multiple of 4.
uint32_t cfg_read(unsigned bus, unsigned dev, unsigned fn, unsigned reg) {
    sim::port_out32(0xCF8, 0x80000000u | bus << 16 | dev << 11 | fn << 8 | reg);
    return sim::port_in32(0xCFC);
}

void cfg_write(unsigned bus, unsigned dev, unsigned fn, unsigned reg, uint32_t v) {
    sim::port_out32(0xCF8, 0x80000000u | bus << 16 | dev << 11 | fn << 8 | reg);
    sim::port_out32(0xCFC, v);
}

TEST_F(Pci, ConfigurationSpaceOfEachFunction) {
    machine({{"adapters",
              {{{"device_id", "5D03"}, {"class", 1}, {"subclass", 6}, {"prog_if", 1}, {"revision", 0x22}, {"multifunction", true}},
               {{"device_id", "5D04"}, {"vendor_id", "1E5A"}, {"bus", 255}, {"device", 31}, {"function", 7}}}}});
    // The device ID is the upper half and the vendor the lower. The first adapter names neither
    // vendor nor location, so this also checks the defaults 1E5B and bus 2, device 0, function 0.
    EXPECT_EQ(cfg_read(2, 0, 0, 0x00), 0x5D031E5Bu);
    // From the top byte down: class 01, subclass 06, programming interface 01, revision 22.
    EXPECT_EQ(cfg_read(2, 0, 0, 0x08), 0x01060122u);
    // Bits 16 to 23 are the header type, whose top bit marks a multifunction device.
    EXPECT_EQ(cfg_read(2, 0, 0, 0x0C) >> 16 & 0xFF, 0x80u);
    EXPECT_EQ(cfg_read(255, 31, 7, 0x00), 0x5D041E5Au);
    EXPECT_EQ(cfg_read(255, 31, 7, 0x0C) >> 16 & 0xFF, 0x00u);
    EXPECT_EQ(cfg_read(2, 0, 1, 0x00), 0xFFFFFFFFu);  // absent function
    EXPECT_EQ(cfg_read(0, 0, 0, 0x00), 0xFFFFFFFFu);
    EXPECT_EQ(cfg_read(2, 0, 0, 0x30), 0u);
    // narrow reads of the data port see the addressed dword's lanes
    sim::port_out32(0xCF8, 0x80020000u);
    // 0xCFE is the upper half of the dword, the device ID, and 0xCFC its lowest byte.
    EXPECT_EQ(sim::port_in16(0xCFE), 0x5D03);
    EXPECT_EQ(sim::port_in8(0xCFC), 0x5B);
}

TEST_F(Pci, BaseAddressSizing) {
    json bars = {{{"base", "0xC0000000"}, {"size", "0x20000"}}, nullptr, {{"base", "0xE000"}, {"size", 0x100}, {"io", true}},
                 nullptr, nullptr, {{"base", "0xF0000000"}, {"size", 0x800}}};
    machine({{"adapters", {{{"device_id", 1}, {"bars", bars}}}}});
    // sized is the inverse of the size less one: 0x20000 gives 0xFFFE0000. An I/O bar keeps bit 0
    // set, so 0x100 gives 0xFFFFFF01. Absent bars read 0 throughout.
    const struct {
        int bar;
        uint32_t value, sized;
    } cases[] = {
        {0, 0xC0000000, 0xFFFE0000},
        {1, 0, 0},
        {2, 0xE001, 0xFFFFFF01},
        {3, 0, 0},
        {4, 0, 0},
        {5, 0xF0000000, 0xFFFFF800},
    };
    for (const auto& c : cases) {
        unsigned reg = 0x10 + 4 * c.bar;
        EXPECT_EQ(cfg_read(2, 0, 0, reg), c.value) << "BAR" << c.bar;
        cfg_write(2, 0, 0, reg, 0xFFFFFFFF);
        EXPECT_EQ(cfg_read(2, 0, 0, reg), c.sized) << "BAR" << c.bar;
        // Sizing overwrites the address, so it has to be put back, as a driver would do.
        cfg_write(2, 0, 0, reg, c.value);
        EXPECT_EQ(cfg_read(2, 0, 0, reg), c.value) << "BAR" << c.bar;
    }
}

TEST_F(Pci, MovedBarMovesTheRegisterWindow) {
    machine(one_adapter("C22014"));
    enter_flat();
    // Register 0x24 is BAR5, 0x10 + 4 * 5.
    cfg_write(2, 0, 0, 0x24, 0xD0000000);
    Regs r{"indexed", 0xE0000000, 0xD0000000};
    // The first identifier byte lands in the lowest lane, so C22014 reads as 0x1420C2; the mask
    // drops the fourth byte.
    EXPECT_EQ(r.command(0x9F, 4, true) & 0xFFFFFF, 0x1420C2u);
    Regs old{"indexed"};
    EXPECT_EQ(old.read(0x08), 0u);  // plain memory now
}

TEST_F(Pci, BiosConfigurationWords) {
    machine({{"adapters", {{{"device_id", "5D07"}}}}});
    // cx comes last here so that reads can omit it, while BiosRegs takes it before di. bx holds
    // the bus in its high byte and device << 3 | function in the low one, so 0x0201 is function 1
    // on bus 2.
    auto call = [](uint16_t ax, uint16_t bx, uint16_t di, uint16_t cx = 0) {
        sim::BiosRegs r{ax, bx, cx, di, 0};
        sim::int1a(&r);
        return r;
    };
    sim::BiosRegs r = call(0xB109, 0x0200, 0x02);
    EXPECT_EQ(r.carry, 0);
    EXPECT_EQ(r.ax >> 8, 0);
    EXPECT_EQ(r.cx, 0x5D07);
    EXPECT_EQ(call(0xB109, 0x0200, 0x00).cx, 0x1E5B);
    EXPECT_EQ(call(0xB109, 0x0201, 0x00).cx, 0xFFFF);  // absent function
    // writing a BAR by words, low word first, as a 32-bit write is split
    EXPECT_EQ(call(0xB10C, 0x0200, 0x10, 0xFFFF).carry, 0);
    EXPECT_EQ(call(0xB10C, 0x0200, 0x12, 0xFFFF).carry, 0);
    // The two halves together read 0xFFF00000, which is a 1 MiB bar.
    EXPECT_EQ(call(0xB109, 0x0200, 0x12).cx, 0xFFF0);
    EXPECT_EQ(call(0xB109, 0x0200, 0x10).cx, 0x0000);
    r = call(0xB1FF, 0x0200, 0x00);
    EXPECT_EQ(r.carry, 1);
    EXPECT_EQ(r.ax >> 8, 0x81);
}

class Timer : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        machine({{"adapters", json::array()}});
    }
    // The command 0x00 latches channel 0, which is then read low byte first. Both reads are
    // needed, or the next caller would start with the leftover high byte.
    static uint16_t latch_and_read() {
        sim::port_out8(0x43, 0x00);
        uint8_t lo = sim::port_in8(0x40);
        uint8_t hi = sim::port_in8(0x40);
        return (uint16_t)(lo | hi << 8);
    }
    // Mode 3, the default as a BIOS leaves the timer, counts by 2 per input
    // clock; mode 2 by 1.
    struct Mode {
        int mode;
        double counts_per_us;
    };
    static constexpr Mode kModes[] = {{3, 2 * 1.193182}, {2, 1.193182}};
    // Mode 3 is left out of the machine so that the default itself is tested.
    void use_mode(int mode) {
        json m = {{"adapters", json::array()}};
        if (mode != 3) m["timer_mode"] = mode;
        machine(m);
    }
};

TEST_F(Timer, CountsDownAgainstTheVirtualClock) {
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.mode);
        use_mode(mode.mode);
        uint16_t a = latch_and_read();
        uint64_t t0 = sim::virtual_us();
        sim::advance_us(10000);
        uint16_t b = latch_and_read();
        uint64_t us = sim::virtual_us() - t0;
        // The counter runs down, so earlier minus later, cut to 16 bits, holds across a wrap: from
        // 1000 to 42672 is 23864 counts, about 10 ms in mode 3. This works only below 65536
        // counts.
        uint16_t counted = (uint16_t)(a - b);
        EXPECT_NEAR(counted, us * mode.counts_per_us, 3.0);
        if (mode.mode == 3) {
            EXPECT_EQ(b % 2, 0) << "a mode-3 count is always even";
        }
        // The count wraps at 16 bits; elapsed counts survive the wrap.
        sim::advance_us(20000);
        uint16_t c = latch_and_read();
        // The product passes through uint64_t because converting a double beyond 16 bits straight
        // to uint16_t is undefined.
        EXPECT_NEAR((uint16_t)(b - c), (uint16_t)(uint64_t)((20000 + 3) * mode.counts_per_us), 6.0);
    }
}

TEST_F(Timer, LatchHoldsUntilBothBytesAreRead) {
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.mode);
        use_mode(mode.mode);
        sim::port_out8(0x43, 0x00);
        uint8_t lo = sim::port_in8(0x40);
        // In mode 3 this is about 11932 counts, or 46 steps of the high byte, so a high byte taken
        // from the running counter would clearly differ from the latched one.
        sim::advance_us(5000);
        uint8_t hi = sim::port_in8(0x40);
        uint16_t latched = (uint16_t)(lo | hi << 8);
        uint16_t now = latch_and_read();
        EXPECT_NEAR((uint16_t)(latched - now), 5000 * mode.counts_per_us, 20.0);
    }
}

TEST_F(Timer, DelayPortDecodesToNothing) {
    sim::port_out8(0xED, 0x00);
    EXPECT_EQ(sim::port_in8(0xED), 0xFF);
    // An unclaimed port reads as all ones at the width of the access.
    EXPECT_EQ(sim::port_in32(0x1234), 0xFFFFFFFFu);
}

}  // namespace
