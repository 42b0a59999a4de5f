// Where the adapters answer on the processor's buses: the memory windows of
// their BARs (the indexed pair, the register windows, the parallel flash),
// the I/O windows, and the lookup of the window that holds an address.
#include <algorithm>

#include "sim/machine_state.h"

namespace sim {

namespace {

// Offsets 0, 4 and 8 are registers. An address below the window wraps to a large unsigned offset
// and fails the same range test. *off is written even when the answer is false.
inline bool memory_register(const Adapter& a, uint32_t phys, uint32_t* off) {
    *off = phys - a.window;
    return a.has_window && *off < 0x0C && *off % 4 == 0;
}

// Marks the adapter hot only while no memory windows overlap, no access log is open and both
// registers of its indexed pair lie inside w.
inline void note_hot(Machine& m, const Window& w, Adapter& a) {
    if (m.windows_disjoint && g_access_log == nullptr && a.index_reg - w.base < w.size &&
        a.data_reg - w.base < w.size)
        m.hot = &a;
}

// The decoding order is the index register, the data register, the register window, the parallel
// flash, then RAM. Registers answer only 4-byte accesses at their exact address; narrower ones
// fall through to the flash or RAM.
inline uint32_t window_read(Machine& m, const Window& w, uint32_t phys, int width) {
    Adapter& a = *w.adapter;
    uint32_t v;
    uint32_t off;
    if (width == 4 && a.has_index && phys == a.index_reg)
        v = a.index;
    else if (width == 4 && a.has_index && phys == a.data_reg) {
        note_hot(m, w, a);
        v = indexed_data_read(m, a);
    }
    else if (width == 4 && memory_register(a, phys, &off))
        v = reg_read(m, a, off);
    else if (a.par && a.par->read(phys, width, m.now, &v)) {
    } else
        v = ram_read(m, phys, width);
    // A read is logged after it is done, since the log takes the value; window_write logs before
    // its effects.
    log_access(false, false, width, phys, v);
    return v;
}

inline void window_write(Machine& m, const Window& w, uint32_t phys, int width, uint32_t v) {
    Adapter& a = *w.adapter;
    uint32_t off;
    log_access(true, false, width, phys, v);
    if (width == 4 && a.has_index && phys == a.index_reg) {
        note_hot(m, w, a);
        a.index = v;
    } else if (width == 4 && a.has_index && phys == a.data_reg)
        indexed_data_write(m, a, v);
    else if (width == 4 && memory_register(a, phys, &off))
        reg_write(m, a, off, v);
    else if (a.par && a.par->write(phys, width, v, m.now)) {
    } else
        ram_write(m, phys, width, v);
}

// The window that holds phys, the first in BAR order. Drivers stay on one
// register window for long runs, so the last hit is tried first; that is the
// same answer only while no two windows overlap.
inline const Window* mem_window(Machine& m, uint32_t phys) {
    // The unsigned difference tests both ends at once: below the base it wraps past any size.
    if (m.last_window && phys - m.last_window->base < m.last_window->size) return m.last_window;
    for (int i = 0; i < m.mem_window_count; ++i) {
        const Window& w = m.mem_windows[i];
        if (phys - w.base >= w.size) continue;
        // With overlapping windows a remembered later one could hide an earlier one that also
        // holds the address, so nothing is remembered then.
        if (m.windows_disjoint) m.last_window = &w;
        return &w;
    }
    return nullptr;
}

}  // namespace

uint32_t phys_read(Machine& m, uint32_t phys, int width) {
    if (const Window* w = mem_window(m, phys)) return window_read(m, *w, phys, width);
    return ram_read(m, phys, width);
}

void phys_write(Machine& m, uint32_t phys, int width, uint32_t v) {
    if (const Window* w = mem_window(m, phys)) return window_write(m, *w, phys, width, v);
    ram_write(m, phys, width, v);
}

// Derives every window from the current BAR values. The tables are refilled in place, so
// last_window and hot are dropped first.
void rebuild_windows(Machine& m) {
    m.mem_window_count = m.io_window_count = 0;
    m.last_window = nullptr;
    m.hot = nullptr;
    for (int i = 0; i < m.count; ++i) {
        Adapter& a = m.adapters[i];
        a.has_index = a.cfg.interface == Interface::indexed;
        // The low four bits of a memory BAR are flags, not address: 0xFE000008 puts the index
        // register at 0xFE0000A8.
        a.index_reg = (a.bar[5] & ~0xFu) + 0xA8;
        a.data_reg = (a.bar[5] & ~0xFu) + 0xAC;
        a.has_window = a.cfg.interface == Interface::window_c0 || a.cfg.interface == Interface::window_64k;
        a.window = a.cfg.interface == Interface::window_c0 ? (a.bar[5] & ~0xFu) + 0xC0 : (a.bar[0] & ~0xFu) + 0x10000;
        for (int b = 0; b < 6; ++b) {
            const BarConfig& bc = a.cfg.bars[b];
            if (!bc.present) continue;
            // I/O BARs carry two flag bits, memory BARs four.
            uint32_t base = a.bar[b] & (bc.io ? ~0x3u : ~0xFu);
            if (bc.io)
                m.io_windows[m.io_window_count++] = {base & 0xFFFF, bc.size, &a};
            else
                m.mem_windows[m.mem_window_count++] = {base, bc.size, &a};
        }
    }
    // With no I/O window the range stays empty, and io_window refuses every port at its first
    // test.
    m.io_low = 0x10000;
    m.io_high = 0;
    for (int i = 0; i < m.io_window_count; ++i) {
        const Window& w = m.io_windows[i];
        if (w.base < m.io_low) m.io_low = w.base;
        // The end is clamped to the 64K port space: base 0xFF00 with size 0x200 gives 0x10000, not
        // 0x10100.
        if ((uint64_t)w.base + w.size > m.io_high) m.io_high = (uint32_t)std::min<uint64_t>((uint64_t)w.base + w.size, 0x10000);
    }
    m.windows_disjoint = true;
    for (int i = 0; i < m.mem_window_count; ++i)
        for (int j = i + 1; j < m.mem_window_count; ++j) {
            const Window& x = m.mem_windows[i];
            const Window& y = m.mem_windows[j];
            // The 64-bit sums keep a window that ends at 4 GB from wrapping to 0. Windows that
            // merely touch don't overlap.
            if ((uint64_t)x.base < (uint64_t)y.base + y.size && (uint64_t)y.base < (uint64_t)x.base + x.size)
                m.windows_disjoint = false;
        }
}

Window* io_window(Machine& m, uint16_t port) {
    // A quick refusal for ports outside the span of all I/O windows; a port in a gap between two
    // still needs the loop.
    if (port < m.io_low || port >= m.io_high) return nullptr;
    for (int i = 0; i < m.io_window_count; ++i)
        if ((uint32_t)(port - m.io_windows[i].base) < m.io_windows[i].size) return &m.io_windows[i];
    return nullptr;
}

}  // namespace sim
