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
// Any other port: one of a claimed adapter's I/O BARs, or refused.
uint32_t hosted_device_in(uint16_t port, int width);
void hosted_device_out(uint16_t port, int width, uint32_t value);
// The bytes of a physical address, or null when they are not served.
volatile uint8_t* hosted_memory_at(uint32_t address, int width);

// ---- for the backend ----

// Forgets the configuration address, the timer latch and the segment
// bases, as at the start of a run.
void hosted_reset();

// Says once per run that a configuration write other than a BAR's was
// not made: nothing reaches a device's configuration space.
void refuse_config_write(uint32_t reg, const char* location);

inline uint32_t width_ones(int width) { return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }

// The port instructions themselves, for a port the backend may reach.
uint32_t port_instruction_in(uint16_t port, int width);
void port_instruction_out(uint16_t port, int width, uint32_t value);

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
