// Timer channel 0 busy waits.
#include "platform/timing.h"

#include "platform/pc.h"

namespace {

constexpr uint16_t PIT_COMMAND = 0x43;
constexpr uint16_t PIT_CHANNEL0 = 0x40;
constexpr uint16_t IO_DELAY_PORT = 0xED;  // decoded by no device

// A BIOS leaves channel 0 in mode 3, where the count falls by 2 per input
// clock of 1.193182 MHz. A timer in mode 2 falls by 1: every wait then
// lasts twice as long, never less than asked.
constexpr uint32_t COUNTS_PER_MS = 2387;  // 2 x 1193.182, rounded up
constexpr uint16_t COUNTS_1MS = COUNTS_PER_MS;
constexpr uint16_t COUNTS_10US = 24;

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
// elapsed count across a wrap too. Out of line: inlined into each delay
// it costs the DOS code segment more than the call.
[[gnu::noinline]] void wait_counts(uint16_t counts) {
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

// 2.5 counts a microsecond: never shorter than asked.
void delay_us_short(uint8_t n) {
    if (n != 0) wait_counts(static_cast<uint16_t>(n * 5u / 2u));
}

void delay_us(uint32_t n) {
    // A 64-bit total: a 32-bit one would wrap before reaching n close to
    // 2^32 and never end.
    for (uint64_t total = 0; total < n; total += 10) delay_10us();
}

void stopwatch_start(Stopwatch* watch) {
    watch->last = latch_count();
    watch->counts = 0;
}

static void stopwatch_read(Stopwatch* watch) {
    const uint16_t now = latch_count();
    watch->counts += static_cast<uint16_t>(watch->last - now);
    watch->last = now;
}

bool stopwatch_passed(const Stopwatch* watch, uint32_t limit_ms) { return watch->counts >= limit_ms * COUNTS_PER_MS; }

bool stopwatch_expired(Stopwatch* watch, uint32_t limit_ms) {
    stopwatch_read(watch);
    return stopwatch_passed(watch, limit_ms);
}

void stopwatch_pause_us(Stopwatch* watch, uint16_t us) {
    const uint32_t until = watch->counts + uint32_t{us} * COUNTS_PER_MS / 1000;
    do {
        stopwatch_read(watch);
    } while (watch->counts < until);
}
