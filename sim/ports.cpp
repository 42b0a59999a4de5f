// The processor's I/O space: the timer, the keyboard controller, the PCI
// configuration ports and the adapters' I/O windows, with the timer and the
// delay port on the shortest path because the busy waits live on them.
#include "sim/machine_state.h"
#include "sim/sim.h"

namespace sim {

namespace {

// Configuration data and the I/O windows, out of line: the busy waits' timer
// and delay-port accesses never reach them.
[[gnu::noinline]] uint32_t port_read_decoded(Machine& m, uint16_t port, int width) {
    uint32_t ones = width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
    if (port >= 0xCFC && port <= 0xCFF) {
        unsigned reg;
        Adapter* a = cf8_target(m, &reg);
        if (!(m.cf8 & 0x80000000u)) return ones;
        return (config_read(a, reg) >> ((port & 3) * 8)) & ones;
    }
    if (Window* w = io_window(m, port)) {
        Adapter& a = *w->adapter;
        uint32_t v;
        uint32_t off = (uint32_t)(port - w->base) - 0x10;
        if (width == 4 && a.cfg.interface == Interface::io && (a.cfg.bars[2].io) && w->base == (a.bar[2] & 0xFFFC) &&
            off < 0x0C && off % 4 == 0)
            v = reg_read(m, a, off);
        else {
            v = 0;
            for (int i = 0; i < width; ++i) v |= (uint32_t)m.io_store[(uint16_t)(port + i)] << (8 * i);
        }
        log_access(false, true, width, port, v);
        return v;
    }
    return ones;
}

inline bool port_decoded(const Machine& m, uint16_t port) {
    return (port >= 0xCFC && port <= 0xCFF) || (port >= m.io_low && port < m.io_high);
}

// Everything but the timer's count, out of line: the busy waits' timer and
// delay-port accesses stay small enough to fold into the program's loops.
[[gnu::noinline]] uint32_t port_read_other(Machine& m, uint16_t port, int width) {
    uint32_t ones = width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
    switch (port) {
    case 0x60: m.obf = false; return m.out_buf;
    case 0x64: return kbc_status(m);
    case 0xCF8: return width == 4 ? m.cf8 : ones;
    default: break;
    }
    return port_decoded(m, port) ? port_read_decoded(m, port, width) : ones;
}

// A whole configuration dword: what a bus scan reads from every function,
// nearly all of them absent.
inline uint32_t config_dword(Machine& m) {
    unsigned reg;
    Adapter* a = cf8_target(m, &reg);
    return a != nullptr ? config_read(a, reg) : 0xFFFFFFFFu;
}

inline uint32_t port_read(uint16_t port, int width) {
    Machine& m = M();
    count_port(m, port == 0x40, QUS_PER_US);
    if (port == 0x40) return timer_read(m);
    if (port == 0xCFC && width == 4) return config_dword(m);
    return port_read_other(m, port, width);
}

[[gnu::noinline]] void port_write_decoded(Machine& m, uint16_t port, int width, uint32_t value) {
    if (port >= 0xCFC && port <= 0xCFF) {
        unsigned reg;
        Adapter* a = cf8_target(m, &reg);
        config_write_part(m, a, reg | (port & 3), width, value);
        return;
    }
    if (Window* w = io_window(m, port)) {
        Adapter& a = *w->adapter;
        uint32_t off = (uint32_t)(port - w->base) - 0x10;
        log_access(true, true, width, port, value);
        if (width == 4 && a.cfg.interface == Interface::io && w->base == (a.bar[2] & 0xFFFC) && off < 0x0C &&
            off % 4 == 0)
            reg_write(m, a, off, value);
        else
            for (int i = 0; i < width; ++i) m.io_store[(uint16_t)(port + i)] = (uint8_t)(value >> (8 * i));
    }
}

[[gnu::noinline]] void port_write_other(Machine& m, uint16_t port, int width, uint32_t value) {
    switch (port) {
    case 0x60: kbc_data(m, (uint8_t)value); return;
    case 0x64: kbc_command(m, (uint8_t)value); return;
    case 0xCF8:
        if (width == 4) m.cf8 = value;
        return;
    default: break;
    }
    port_write_decoded(m, port, width, value);
}

inline bool port_special(uint16_t port) { return port == 0x60 || port == 0x64 || port == 0xCF8; }

constexpr uint16_t DELAY_PORT = 0xED;  // decoded by no device: the program's I/O delay

inline void port_write(uint16_t port, int width, uint32_t value) {
    Machine& m = M();
    count_port(m, port == 0x43 || port == DELAY_PORT, QUS_PER_US);
    if (port == 0x43) return timer_control(m, (uint8_t)value);
    if (port == 0xCF8 && width == 4) {
        m.cf8 = value;
        return;
    }
    if (port_special(port) || port_decoded(m, port)) port_write_other(m, port, width, value);
}

}  // namespace

// ---- processor-side interface ----

uint8_t port_in8(uint16_t port) { return (uint8_t)port_read(port, 1); }
uint16_t port_in16(uint16_t port) { return (uint16_t)port_read(port, 2); }
uint32_t port_in32(uint16_t port) { return port_read(port, 4); }
void port_out8(uint16_t port, uint8_t value) { port_write(port, 1, value); }
void port_out16(uint16_t port, uint16_t value) { port_write(port, 2, value); }
void port_out32(uint16_t port, uint32_t value) { port_write(port, 4, value); }

}  // namespace sim
