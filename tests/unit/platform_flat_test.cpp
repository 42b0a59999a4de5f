// A20, flat real mode and the flat accessors on the emulated PC.
#include <gtest/gtest.h>

#include <string>

#include "platform/flat.h"
#include "platform/pc.h"
#include "sim/machine.h"

namespace {

// Drives the A20 gate and the flat memory accessors against an emulated PC described by a JSON
// string. Each test loads a machine first, then opens A20, enters flat real mode and only then
// touches addresses above 1 MB. The machine is state shared by the sim and platform calls, so
// loading one replaces the last. A failed load ends only this helper, not the test.
void use_machine(const std::string& json) { ASSERT_EQ(sim::use_machine_json(json), "") << json; }

TEST(EnableA20, SetsTheGateAndKeepsEveryOtherOutputPortBit) {
    // 0x00 must become 0x02 and 0xDD must become 0xDF, while 0xDF and 0xFF already have bit 1 set
    // and must come back unchanged.
    for (unsigned port : {0xDDu, 0x00u, 0x01u, 0xFDu, 0xDFu, 0xFFu}) {
        use_machine(R"({"kbc_output_port": )" + std::to_string(port) + "}");
        enable_a20();
        EXPECT_EQ(sim::kbc_output_port(), port | 0x02u) << std::hex << port;
        EXPECT_TRUE(sim::a20_open()) << std::hex << port;
        // The caller turns interrupts back on.
        EXPECT_FALSE(sim::interrupts_enabled()) << std::hex << port;
    }
}

TEST(EnableA20, AlreadyOpenGateStaysOpen) {
    use_machine(R"({"a20_open": true})");
    enable_a20();
    EXPECT_TRUE(sim::a20_open());
    enable_a20();  // the engine opens it again before each run
    EXPECT_TRUE(sim::a20_open());
}

TEST(FlatAccess, WritesAndReadsBackAboveSixteenMegabytes) {
    use_machine("{}");
    uint16_t ds = pc_segment_value(SEG_DS);
    enable_a20();
    enter_unreal_mode();
    EXPECT_TRUE(sim::interrupts_enabled());
    EXPECT_EQ(pc_segment_value(SEG_DS), ds);  // restored after the switch
    EXPECT_EQ(in_v86_mode(), 0);

    struct Case {
        uint32_t address;
        uint32_t value;
    } cases[] = {{0x01000000, 0x12345678}, {0x01234566, 0xCAFEBABE}, {0x3FFFFFF0, 0xA5A55A5A}};
    // All writes finish before the first read, so two addresses landing on the same cell would
    // show up as a wrong value.
    for (auto& c : cases) flat_write32(c.address, c.value);
    for (auto& c : cases) EXPECT_EQ(flat_read32(c.address), c.value) << std::hex << c.address;

    flat_write8(0x02000001, 0x5A);
    EXPECT_EQ(flat_read8(0x02000001), 0x5A);
    EXPECT_EQ(flat_read32(0x02000000) >> 8 & 0xFF, 0x5Au);  // little-endian bytes

    // Address bit 20 is no longer forced to 0.
    flat_write32(0x00100000, 1);
    // With bit 20 forced to 0 both addresses would be the same cell, and the read below would give
    // 2.
    flat_write32(0x00000000, 2);
    EXPECT_EQ(flat_read32(0x00100000), 1u);
}

TEST(FlatAccess, LeavesTheBorrowedSegmentRegisterAsItWas) {
    use_machine("{}");
    enable_a20();
    enter_unreal_mode();
    uint16_t fs = pc_segment_value(SEG_FS);
    flat_write32(0x01000000, 9);
    EXPECT_EQ(flat_read32(0x01000000), 9u);
    EXPECT_EQ(pc_segment_value(SEG_FS), fs);
}

TEST(FlatAccessDeathTest, BeforeFlatRealModeFaults) {
    // The statement runs in a child process. A20 is open there, so the skipped enter_unreal_mode
    // is what makes the read fault.
    EXPECT_EXIT(
        {
            use_machine("{}");
            enable_a20();
            flat_read32(0x01000000);
        },
        testing::ExitedWithCode(6), "segment limit exceeded");
}

TEST(V86Mode, FlagFollowsTheProcessor) {
    use_machine(R"({"v86": true})");
    EXPECT_EQ(in_v86_mode(), 1);
    use_machine(R"({"v86": false})");
    EXPECT_EQ(in_v86_mode(), 0);
}

}  // namespace
