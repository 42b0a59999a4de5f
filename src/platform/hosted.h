// What the backends of real hardware share (ksflash-hw under a running
// Linux, KSFLASH.EFI under UEFI firmware): the system owns the processor,
// so the PC's own ports are answered here from the backend's view of the
// bus and its clock (configuration mechanism #1, the BIOS configuration-word
// calls, timer channel 0, the delay port), a segment register only gives
// its base to an address, and the processor control of flat real mode has
// nothing to do. hosted.cpp defines the seam's port, memory, processor and
// BIOS calls on top of the hosted_* functions that the backend defines.
#pragma once

#include <cstdint>

// ---- defined by the backend ----

// Configuration space of the function bus << 8 | devfn of the domain that
// pc_select_pci_domain selected; all ones where there is none.
uint32_t hosted_config_read(uint16_t locator, uint32_t reg, int width);
void hosted_config_write(uint16_t locator, uint32_t reg, int width, uint32_t value);
// Timer channel 0's count now, as a PC BIOS leaves it: mode 3 with the full
// reload, falling by 2 at 1.193182 MHz.
uint16_t hosted_timer_count();
// Any other port: true when it lies in one of a claimed adapter's I/O BARs
// and may be reached with the port instructions; false when it is refused
// (reads give all ones, writes go nowhere).
bool hosted_device_port(uint16_t port, int width);
// The bytes of a physical address, or null when they are not served.
volatile uint8_t* hosted_memory_at(uint32_t address, int width);

// ---- for the backend ----

// Forgets the configuration address, the timer latch and the segment
// bases, as at the start of a run.
void hosted_reset();

// Says once per run that a configuration write other than a BAR's was
// not made: nothing reaches a device's configuration space.
void refuse_config_write(uint32_t reg, const char* location);

// A failure the run cannot go on from: "ksflash: " and the line, then the
// end of the run (every flash shut down, what was changed put back).
[[noreturn]] void hosted_stop_run(const char* format, ...) __attribute__((format(printf, 1, 2)));
// True once hosted_stop_run has begun the end: an access made while the
// run ends is not served.
bool hosted_stopping();

// An access outside the claimed windows and outside every unusable BAR of
// a claimed adapter: said once per run and not served (reads give all
// ones, as from an address nothing decodes).
void refuse_unclaimed_access(uint32_t address, bool io);

// Says that listed functions were more than the backend's table holds.
void say_unseen_functions(int listed, int looked_at);

// The order of the backend's table of functions: by domain, then bus << 8
// | devfn.
inline uint64_t function_key(uint32_t domain, uint16_t locator) { return uint64_t{domain} << 16 | locator; }

// The function of a table in that order, or null. Function has domain and
// locator.
template <typename Function>
Function* find_function(Function* functions, int count, uint32_t domain, uint16_t locator) {
    const uint64_t key = function_key(domain, locator);
    int low = 0, high = count;
    while (low < high) {
        const int mid = (low + high) / 2;
        const uint64_t at = function_key(functions[mid].domain, functions[mid].locator);
        if (at == key) return &functions[mid];
        if (at < key) low = mid + 1; else high = mid;
    }
    return nullptr;
}

// What a claimed adapter's BAR that the program may not use has as
// unusable when its register holds another address than the system gave
// it (held, against start).
extern const char BAR_MOVED[];

// An access inside such a BAR: which BAR and why, and the end of the run,
// as nothing the adapter's driver code then does could work. system names
// who put the BAR where it is ("kernel", "firmware").
template <typename Bar>
[[noreturn]] void stop_at_unusable_bar(const Bar& bar, int b, const char* location, const char* system) {
    if (bar.unusable != BAR_MOVED) hosted_stop_run("BAR%d of %s %s: not reached", b, location, bar.unusable);
    hosted_stop_run("BAR%d of %s holds 0x%llX where the %s put it at 0x%llX: not reached", b, location,
                    static_cast<unsigned long long>(bar.held), system, static_cast<unsigned long long>(bar.start));
}

inline uint32_t width_ones(int width) { return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }

// The BAR registers are answered from a copy that behaves as the device's
// own would: a written value reads back with the bits below the size
// cleared and the type bits kept. The device's registers are never written:
// the system assigned them, and a driver of the function would lose its
// registers while one held all ones. Bar has size (0: not implemented), io
// and wide (a 64-bit memory BAR, whose upper half is the next register).
inline bool is_bar_register(uint32_t reg) { return reg >= 0x10 && reg < 0x28; }

template <typename Bar>
uint32_t bar_copy_mask(const Bar (&bars)[6], int b) {
    const Bar& bar = bars[b];
    if (bar.size != 0) return static_cast<uint32_t>(~(bar.size - 1)) & (bar.io ? ~0x3u : ~0xFu);
    // The upper half of a 64-bit memory BAR: the address bits above 4 GiB.
    if (b > 0 && bars[b - 1].wide) return static_cast<uint32_t>(~((bars[b - 1].size - 1) >> 32));
    return 0;
}

template <typename Bar>
void bar_copy_write(uint32_t (&copy)[6], const Bar (&bars)[6], uint32_t reg, int width, uint32_t value) {
    const int b = static_cast<int>(reg - 0x10) / 4;
    const unsigned shift = (reg & 3) * 8;
    const uint32_t part = width_ones(width) << shift;
    const uint32_t merged = (copy[b] & ~part) | ((value << shift) & part);
    const uint32_t type = copy[b] & ~bar_copy_mask(bars, b) & (bars[b].io ? 0x3u : 0xFu);
    copy[b] = (merged & bar_copy_mask(bars, b)) | (bars[b].size != 0 ? type : 0);
}

inline uint32_t bar_copy_read(const uint32_t (&copy)[6], uint32_t reg, int width) {
    return (copy[(reg - 0x10) / 4] >> ((reg & 3) * 8)) & width_ones(width);
}

// The configuration space of a function as the program sees it (f null: no
// function there): the BAR registers are the copy's, which look_at(f) makes
// at the first access; any other register is device_config_read(f, reg,
// width)'s and is never written (refused, location_of(f) named). Function
// has shadow and bars; the three functions are the backend's, beside it.
template <typename Function>
uint32_t function_config_read(Function* f, uint32_t reg, int width) {
    if (f == nullptr || reg + static_cast<uint32_t>(width) > 256) return width_ones(width);
    if (!is_bar_register(reg)) return device_config_read(*f, reg, width);
    look_at(*f);
    return bar_copy_read(f->shadow, reg, width);
}

template <typename Function>
void function_config_write(Function* f, uint32_t reg, int width, uint32_t value) {
    if (f == nullptr || reg + static_cast<uint32_t>(width) > 256) return;
    if (!is_bar_register(reg)) return refuse_config_write(reg, location_of(*f));
    look_at(*f);
    bar_copy_write(f->shadow, f->bars, reg, width, value);
}
