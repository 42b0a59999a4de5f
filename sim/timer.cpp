// Channel 0 of the interval timer: a 16-bit count falling at 1.193182 MHz
// against the virtual clock, latched and read a byte at a time.
#include "sim/machine_state.h"

namespace sim {

uint16_t timer_count(const Machine& m) {
    // 1.193182 MHz against quarter microseconds, split so nothing overflows
    uint64_t ticks = m.now / 4000000u * 1193182u + m.now % 4000000u * 1193182u / 4000000u;
    // Mode 3, as every PC BIOS leaves channel 0 (reload 65536): the count
    // falls by 2 per input clock, twice per period. Mode 2 falls by 1.
    return (uint16_t)(0u - ticks * m.cfg.timer_step);
}

uint8_t timer_read(Machine& m) {
    uint16_t v = m.latched ? m.latch : timer_count(m);
    uint8_t byte = m.high_next ? (uint8_t)(v >> 8) : (uint8_t)v;
    if (m.high_next) m.latched = false;
    m.high_next = !m.high_next;
    return byte;
}

void timer_control(Machine& m, uint8_t v) {
    if ((v & 0xC0) != 0) return;  // other channels are not wired
    if ((v & 0x30) == 0) {
        if (!m.latched) m.latch = timer_count(m), m.latched = true;
    }
    m.high_next = false;
}

}  // namespace sim
