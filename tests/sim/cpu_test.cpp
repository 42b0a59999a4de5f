// The processor side: segments and their limits, flat real mode, the A20
// gate through the keyboard controller, the interrupt flag, v86.
#include "sim_test_support.h"

namespace {

using namespace simtest;
using nlohmann::json;

class Cpu : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        machine({{"adapters", json::array()}});
    }
};

TEST_F(Cpu, RealModeAccessBeyondTheLimitFaults) {
    ASSERT_EQ(sim::load_segment(1, 0x2000), 0);
    sim::mem_write8(1, 0xFFFF, 1);  // last byte inside
    EXPECT_EXIT(sim::mem_read8(1, 0x10000), ::testing::ExitedWithCode(6),
                "^ksflash: emulated PC: segment limit exceeded at 0x00030000\n$");
    // A dword whose last byte is past the limit faults too.
    EXPECT_EXIT(sim::mem_read32(1, 0xFFFD), ::testing::ExitedWithCode(6), "segment limit exceeded at 0x0002FFFD");
}

TEST_F(Cpu, FlatRealModeReachesAllMemory) {
    enter_flat();
    EXPECT_EQ(sim::segment_value(3), 0);
    EXPECT_EQ(sim::read_cr0() & 1, 0u);
    wr32(0x01234568, 0xCAFEF00D);
    EXPECT_EQ(rd32(0x01234568), 0xCAFEF00Du);
    EXPECT_EQ(sim::mem_read8(3, 0x01234569), 0xF0);
    EXPECT_EQ(rd32(0xF0000000), 0u);  // never written
    // A real-mode reload keeps the 4 GiB limit.
    ASSERT_EQ(sim::load_segment(3, 0x0100), 0);
    EXPECT_EQ(rd32(0x01234568 - 0x1000), 0xCAFEF00Du);
    // Other segments were never given a descriptor.
    EXPECT_EXIT(sim::mem_read8(2, 0x10000), ::testing::ExitedWithCode(6), "segment limit exceeded");
}

TEST_F(Cpu, DescriptorsAreDecodedFromTheTable) {
    alignas(16) static uint8_t gdt[32] = {
        0,    0,    0,    0,    0,    0,    0,    0,     // null
        0xFF, 0x0F, 0x00, 0x00, 0x20, 0x92, 0x00, 0x00,  // base 0x200000, limit 0xFFF, byte granular
        0xFF, 0xFF, 0x00, 0x00, 0x00, 0x12, 0xCF, 0x00,  // not present
        0x01, 0x00, 0x00, 0x00, 0x00, 0x92, 0x80, 0x00,  // limit 1 page: 0x1FFF
    };
    uint32_t base = sim::linear_address(gdt, sizeof gdt);
    EXPECT_EQ(base % 16, 0u);
    EXPECT_EQ(base & 0xFFFF0000u, 0x10000u);  // inside the program's data segment
    EXPECT_EQ(sim::linear_address(gdt, sizeof gdt), base);
    uint8_t image[6] = {0x1F, 0x00, (uint8_t)base, (uint8_t)(base >> 8), (uint8_t)(base >> 16), 0};
    ASSERT_EQ(sim::load_gdtr(image), 0);
    ASSERT_EQ(sim::write_cr0(sim::read_cr0() | 1), 0);
    EXPECT_EQ(sim::load_segment(1, 0x08), 0);
    EXPECT_EQ(sim::load_segment(2, 0x10), -1);  // not present
    EXPECT_EQ(sim::load_segment(2, 0x20), -1);  // beyond the table's limit
    EXPECT_EQ(sim::load_segment(2, 0x18), 0);
    ASSERT_EQ(sim::write_cr0(sim::read_cr0() & ~1u), 0);
    open_a20();
    sim::mem_write8(1, 0xFFF, 0x77);
    EXPECT_EQ(sim::mem_read8(1, 0xFFF), 0x77);
    EXPECT_EQ(sim::mem_read8(2, 0xFFF), 0x00);  // segment 2 has base 0
    EXPECT_EXIT(sim::mem_read8(1, 0x1000), ::testing::ExitedWithCode(6), "exceeded at 0x00201000");
    EXPECT_EXIT(sim::mem_read8(2, 0x2000), ::testing::ExitedWithCode(6), "exceeded at 0x00002000");
    EXPECT_EQ(sim::mem_read8(2, 0x1FFF), 0);
}

TEST_F(Cpu, A20GateThroughTheKeyboardController) {
    machine({{"adapters", json::array()}, {"kbc_output_port", "0x4D"}});
    enter_flat();
    EXPECT_TRUE(sim::a20_open());
    EXPECT_EQ(sim::kbc_output_port(), 0x4F);  // only the gate bit changed
    wr32(0x00100000, 0x11111111);
    wr32(0x00000000, 0x22222222);
    wr32(0x00200000, 0x33333333);
    EXPECT_EQ(rd32(0x00100000), 0x11111111u);
    // Closing it again: bit 20 of every address reads as 0.
    kbc_wait_input_empty();
    sim::port_out8(0x64, 0xD1);
    kbc_wait_input_empty();
    sim::port_out8(0x60, 0x4D);
    EXPECT_FALSE(sim::a20_open());
    EXPECT_EQ(rd32(0x00100000), 0x22222222u);
    EXPECT_EQ(rd32(0x00300000), 0x33333333u);
}

TEST_F(Cpu, KeyboardControllerStatusBits) {
    machine({{"adapters", json::array()}, {"a20_open", true}});
    EXPECT_TRUE(sim::a20_open());
    uint8_t idle = sim::port_in8(0x64);
    EXPECT_EQ(idle & 0x03, 0);  // both buffers empty
    EXPECT_EQ(idle & 0x04, 0x04);  // system flag after power-on self test
    sim::port_out8(0x64, 0xD0);
    uint8_t s = sim::port_in8(0x64);
    EXPECT_EQ(s & 0x0A, 0x0A);  // input buffer full, last write a command
    EXPECT_EQ(sim::port_in8(0x64) & 0x03, 0x01);  // taken; output ready
    EXPECT_EQ(sim::port_in8(0x60), 0xDF);
    EXPECT_EQ(sim::port_in8(0x64) & 0x01, 0);
    // an output-port value written to 0x60 without a preceding 0xD1 changes nothing
    sim::port_out8(0x60, 0x00);
    EXPECT_EQ(sim::kbc_output_port(), 0xDF);
}

TEST_F(Cpu, PowerOnGate) {
    const struct {
        json machine;
        bool open;
        uint8_t port;
    } cases[] = {
        {{{"a20_open", false}}, false, 0xDD},
        {{{"a20_open", true}}, true, 0xDF},
        {{{"a20_open", true}, {"kbc_output_port", "DD"}}, false, 0xDD},  // the port value wins
        {{{"kbc_output_port", 0x03}}, true, 0x03},
    };
    for (const auto& c : cases) {
        machine(c.machine);
        EXPECT_EQ(sim::a20_open(), c.open) << c.machine.dump();
        sim::port_out8(0x64, 0xD0);
        EXPECT_EQ(sim::port_in8(0x60), c.port) << c.machine.dump();
    }
}

TEST_F(Cpu, InterruptFlag) {
    EXPECT_TRUE(sim::interrupts_enabled());
    sim::disable_interrupts();
    EXPECT_FALSE(sim::interrupts_enabled());
    sim::enable_interrupts();
    EXPECT_TRUE(sim::interrupts_enabled());
}

TEST_F(Cpu, VirtualEightySixMonitorRefusesTheSwitch) {
    machine({{"adapters", json::array()}, {"v86", true}});
    EXPECT_EQ(sim::read_cr0() & 1, 1u);
    EXPECT_EQ(sim::write_cr0(sim::read_cr0() & ~1u), -1);
    uint32_t base = sim::linear_address(g_flat_gdt, sizeof g_flat_gdt);
    uint8_t image[6] = {0x10, 0x00, (uint8_t)base, (uint8_t)(base >> 8), (uint8_t)(base >> 16), 0};
    sim::load_gdtr(image);
    EXPECT_EQ(sim::load_segment(3, 0x08), -1);
    EXPECT_EQ(sim::load_segment(3, 0), 0);  // ordinary real-mode loads still work
    EXPECT_EXIT(sim::mem_read8(3, 0x10000), ::testing::ExitedWithCode(6), "segment limit exceeded");
}

TEST_F(Cpu, ClockAdvancesPerAccess) {
    uint64_t t0 = sim::virtual_us();
    for (int i = 0; i < 100; ++i) sim::port_in8(0xED);
    EXPECT_EQ(sim::virtual_us() - t0, 100u);
    for (int i = 0; i < 400; ++i) sim::mem_read8(0, 0);
    EXPECT_EQ(sim::virtual_us() - t0, 200u);
}

TEST_F(Cpu, KeysComeFromTheFeedThenEndOfInput) {
    sim::feed_keys("yN");
    EXPECT_EQ(sim::read_key(), 'y');
    EXPECT_EQ(sim::read_key(), 'N');
    EXPECT_EQ(sim::read_key(), -1);
}

}  // namespace
