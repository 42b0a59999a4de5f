// Timer channel 0 busy waits.
#include "platform/timing.h"

#include "platform/pc.h"

namespace {

constexpr uint16_t PIT_COMMAND = 0x43;
constexpr uint16_t PIT_CHANNEL0 = 0x40;
constexpr uint16_t IO_DELAY_PORT = 0xED;  // decoded by no device

constexpr uint16_t COUNTS_1MS = 0x4A6;
constexpr uint16_t COUNTS_10US = 0x0C;

void io_delay() { pc_out8(IO_DELAY_PORT, 0); }

uint16_t latch_count() {
    pc_out8(PIT_COMMAND, 0x00);  // latch channel 0
    io_delay();
    uint8_t low = pc_in8(PIT_CHANNEL0);
    io_delay();
    uint8_t high = pc_in8(PIT_CHANNEL0);
    io_delay();
    return static_cast<uint16_t>(low | high << 8);
}

// The count runs down and wraps at 16 bits; the u16 difference is the
// elapsed count across a wrap too.
void wait_counts(uint16_t counts) {
    const uint16_t start = latch_count();
    while (static_cast<uint16_t>(start - latch_count()) < counts) {
    }
}

}  // namespace

void delay_1ms() { wait_counts(COUNTS_1MS); }

void delay_10us() { wait_counts(COUNTS_10US); }

void delay_ms(uint16_t n) {
    for (uint16_t i = 0; i < n; ++i) delay_1ms();
}

void delay_us(uint32_t n) {
    // A 64-bit total: a 32-bit one would wrap before reaching n close to
    // 2^32 and never end.
    for (uint64_t total = 0; total < n; total += 10) delay_10us();
}
