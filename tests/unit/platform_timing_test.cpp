// Timer channel 0 busy waits, measured on the emulated PC's virtual clock.
#include <gtest/gtest.h>

#include <string>

#include "platform/pc.h"
#include "platform/timing.h"
#include "sim/machine.h"

namespace {

template <typename F>
uint64_t elapsed_us(F wait) {
    uint64_t start = sim::virtual_us();
    wait();
    return sim::virtual_us() - start;
}

TEST(DelayUs, WaitsTenMicrosecondStepsRoundedUp) {
    ASSERT_EQ(sim::use_machine_json("{}"), "");
    const uint64_t one = elapsed_us([] { delay_10us(); });
    ASSERT_GE(one, 10u);  // 12 counts of 1.193182 MHz
    ASSERT_LT(one, 30u);

    struct Case {
        uint32_t n;
        uint64_t steps;
    } cases[] = {{0, 0}, {1, 1}, {10, 1}, {11, 2}, {20, 2}, {95, 10}};
    for (auto& c : cases) {
        uint64_t t = elapsed_us([&] { delay_us(c.n); });
        EXPECT_GE(t, c.steps * 10) << c.n;
        EXPECT_LE(t, c.steps * one + c.steps * one / 2) << c.n;
        if (c.steps > 0) {
            EXPECT_GT(t, (c.steps - 1) * one + one / 2) << c.n;
        }
    }
}

// The short wait ends within one reading of the timer (six port accesses of
// 1 us) past its time, after the reading it starts with; twice as long in
// mode 2, never shorter.
TEST(DelayUsShort, WaitsItsTimeAndAtMostOneReadingOfTheTimerMore) {
    for (uint64_t mode : {3u, 2u}) {
        ASSERT_EQ(sim::use_machine_json(R"({"timer_mode": )" + std::to_string(mode) + "}"), "");
        for (uint8_t n : {0, 1, 5, 17, 255}) {
            const uint64_t t = elapsed_us([&] { delay_us_short(n); }), low = n * (mode == 3 ? 1 : 2);
            EXPECT_GE(t, low) << int(n) << " in mode " << mode;
            EXPECT_LE(t, n == 0 ? 0 : low + low / 20 + 12) << int(n) << " in mode " << mode;
        }
    }
}

// The count the waits run on, read the way the waits read it.
uint16_t timer_count() {
    pc_out8(0x43, 0x00);
    uint8_t low = pc_in8(0x40);
    uint8_t high = pc_in8(0x40);
    return static_cast<uint16_t>(low | high << 8);
}

// The program's "1 ms" is 2387 counts: 1 ms in mode 3, where every PC BIOS
// leaves channel 0 and the count falls by 2 per input clock; twice as long
// with the timer in mode 2, never shorter.
TEST(DelayMs, WaitsWholeMillisecondsAcrossTheCountWrap) {
    struct Case {
        const char* machine;
        uint64_t low, high;  // bounds of one delay_1ms, in microseconds
    } cases[] = {{"{}", 1000, 1030}, {R"({"timer_mode": 2})", 2000, 2030}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.machine);
        ASSERT_EQ(sim::use_machine_json(c.machine), "");
        EXPECT_EQ(elapsed_us([] { delay_ms(0); }), 0u);
        // The 16-bit count wraps every 27.5 ms in mode 3 (54.9 ms in mode
        // 2); waits started at many phases include some whose 2387 counts
        // run across the wrap.
        int across_wrap = 0;
        for (int i = 0; i < 300; ++i) {
            uint16_t start = timer_count();
            uint64_t t = elapsed_us([] { delay_1ms(); });
            ASSERT_GE(t, c.low) << "start count " << start;
            ASSERT_LT(t, c.high) << "start count " << start;
            across_wrap += start < 2387;
            sim::advance_us(173);
        }
        EXPECT_GT(across_wrap, 0);
        uint64_t t = elapsed_us([] { delay_ms(3); });
        EXPECT_GE(t, 3 * c.low);
        EXPECT_LT(t, 3 * c.high);
    }
}

// A stopwatch adds up the count across as many wraps as a long wait spans,
// as long as it is read within each.
TEST(Stopwatch, MeasuresWaitsLongerThanTheCountWraps) {
    ASSERT_EQ(sim::use_machine_json("{}"), "");
    for (uint32_t limit_ms : {1u, 200u, 90000u}) {
        Stopwatch watch;
        uint64_t t = elapsed_us([&] {
            stopwatch_start(&watch);
            while (!stopwatch_expired(&watch, limit_ms)) sim::advance_us(20000);
        });
        EXPECT_GE(t, limit_ms * 1000ull) << limit_ms;
        EXPECT_LT(t, limit_ms * 1001ull + 20100) << limit_ms;  // the count per ms is rounded up
        EXPECT_TRUE(stopwatch_passed(&watch, limit_ms));
        EXPECT_FALSE(stopwatch_passed(&watch, limit_ms + 21));
    }
    Stopwatch watch;
    stopwatch_start(&watch);
    uint64_t t = elapsed_us([&] { stopwatch_pause_us(&watch, 20); });
    EXPECT_GE(t, 20u);
    EXPECT_LT(t, 30u);
    EXPECT_FALSE(stopwatch_passed(&watch, 1));
}

}  // namespace
