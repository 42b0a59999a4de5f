// The seam of a backend of real hardware under a system that owns the
// processor, on top of the backend's hosted_* functions.
#include "platform/hosted.h"

#include <cstdarg>
#include <cstdio>

#include "base/globals.h"
#include "platform/flat.h"
#include "platform/pc.h"

namespace {

constexpr uint16_t PCI_CONFIG_ADDRESS = 0xCF8;
constexpr uint16_t PCI_CONFIG_DATA = 0xCFC;
constexpr uint32_t CONFIG_ENABLE = 0x80000000u;
constexpr uint16_t PIT_CHANNEL0 = 0x40;
constexpr uint16_t PIT_COMMAND = 0x43;
constexpr uint16_t IO_DELAY_PORT = 0xED;

uint32_t s_ConfigAddress = 0;
uint16_t s_Selectors[4];
uint16_t s_TimerLatch = 0;
bool s_TimerHighNext = false;
bool s_WriteRefused = false;
bool s_AccessRefused = false;
bool s_Stopping = false;

// Mechanism #1: the address register picks the function and register.
uint16_t cf8_locator() { return static_cast<uint16_t>((s_ConfigAddress >> 8) & 0xFFFF); }
uint32_t cf8_register(uint16_t port) { return (s_ConfigAddress & 0xFC) + (port & 3); }

// The port instructions themselves, for a port of a claimed adapter.
uint32_t port_instruction_in(uint16_t port, int width) {
    uint32_t value = 0;
    switch (width) {
    case 1: asm volatile("inb %w1, %b0" : "=a"(value) : "Nd"(port)); break;
    case 2: asm volatile("inw %w1, %w0" : "=a"(value) : "Nd"(port)); break;
    default: asm volatile("inl %w1, %k0" : "=a"(value) : "Nd"(port)); break;
    }
    return value & width_ones(width);
}

void port_instruction_out(uint16_t port, int width, uint32_t value) {
    switch (width) {
    case 1: asm volatile("outb %b0, %w1" : : "a"(value), "Nd"(port)); break;
    case 2: asm volatile("outw %w0, %w1" : : "a"(value), "Nd"(port)); break;
    default: asm volatile("outl %k0, %w1" : : "a"(value), "Nd"(port)); break;
    }
}

uint32_t port_in(uint16_t port, int width) {
    if (port == PCI_CONFIG_ADDRESS && width == 4) return s_ConfigAddress;
    if (port >= PCI_CONFIG_DATA && port + width <= PCI_CONFIG_DATA + 4) {
        if (!(s_ConfigAddress & CONFIG_ENABLE)) return width_ones(width);
        return hosted_config_read(cf8_locator(), cf8_register(port), width);
    }
    if (port == PIT_CHANNEL0) {
        const uint8_t byte = static_cast<uint8_t>(s_TimerHighNext ? s_TimerLatch >> 8 : s_TimerLatch);
        s_TimerHighNext = !s_TimerHighNext;
        return byte;
    }
    return hosted_device_port(port, width) ? port_instruction_in(port, width) : width_ones(width);
}

void port_out(uint16_t port, int width, uint32_t value) {
    if (port == PCI_CONFIG_ADDRESS && width == 4) {
        s_ConfigAddress = value;
        return;
    }
    if (port >= PCI_CONFIG_DATA && port + width <= PCI_CONFIG_DATA + 4) {
        if (s_ConfigAddress & CONFIG_ENABLE) hosted_config_write(cf8_locator(), cf8_register(port), width, value);
        return;
    }
    if (port == PIT_COMMAND) {
        if ((value & 0xF0) == 0x00) {  // latch channel 0
            s_TimerLatch = hosted_timer_count();
            s_TimerHighNext = false;
        }
        return;
    }
    if (port == IO_DELAY_PORT) return;  // the delay is the clock's business here
    if (hosted_device_port(port, width)) port_instruction_out(port, width, value);
}

uint32_t physical(PcSegment seg, uint32_t offset) { return (static_cast<uint32_t>(s_Selectors[seg & 3]) << 4) + offset; }

}  // namespace

const char BAR_MOVED[] = "moved";

void hosted_reset() {
    s_ConfigAddress = 0;
    s_WriteRefused = false;
    s_AccessRefused = false;
    s_Stopping = false;
    s_TimerLatch = 0;
    s_TimerHighNext = false;
    for (uint16_t& selector : s_Selectors) selector = 0;
}

void refuse_config_write(uint32_t reg, const char* location) {
    if (s_WriteRefused) return;
    s_WriteRefused = true;
    fflush(stdout);
    fprintf(stderr, "ksflash: configuration register 0x%02X of %s is not the program's to write: not written\n",
            static_cast<unsigned>(reg), location);
}

void hosted_stop_run(const char* format, ...) {
    fflush(stdout);
    fputs("ksflash: ", stderr);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
    s_Stopping = true;
    exit_program(1);
}

bool hosted_stopping() { return s_Stopping; }

void refuse_unclaimed_access(uint32_t address, bool io) {
    if (s_AccessRefused) return;
    s_AccessRefused = true;
    fflush(stdout);
    fprintf(stderr, "ksflash: %s 0x%08X is in no BAR of an adapter in use: not accessed\n", io ? "port" : "address",
            static_cast<unsigned>(address));
}

void say_unseen_functions(int listed, int looked_at) {
    fflush(stdout);
    fprintf(stderr,
            "ksflash: %d PCI functions are listed, more than the %d looked at: an adapter among the %d others is "
            "not found\n",
            listed, looked_at, listed - looked_at);
}

uint8_t pc_in8(uint16_t port) { return static_cast<uint8_t>(port_in(port, 1)); }
uint16_t pc_in16(uint16_t port) { return static_cast<uint16_t>(port_in(port, 2)); }
uint32_t pc_in32(uint16_t port) { return port_in(port, 4); }
void pc_out8(uint16_t port, uint8_t value) { port_out(port, 1, value); }
void pc_out16(uint16_t port, uint16_t value) { port_out(port, 2, value); }
void pc_out32(uint16_t port, uint32_t value) { port_out(port, 4, value); }

// A segment register only gives its base to the address, as in real mode:
// the flat accessors load 0 and so name physical addresses.
int pc_load_segment(PcSegment seg, uint16_t selector) {
    s_Selectors[seg & 3] = selector;
    return 0;
}

uint16_t pc_segment_value(PcSegment seg) { return s_Selectors[seg & 3]; }

uint8_t pc_read8(PcSegment seg, uint32_t offset) {
    volatile uint8_t* p = hosted_memory_at(physical(seg, offset), 1);
    return p != nullptr ? *p : 0xFF;
}

uint32_t pc_read32(PcSegment seg, uint32_t offset) {
    volatile uint8_t* p = hosted_memory_at(physical(seg, offset), 4);
    return p != nullptr ? *reinterpret_cast<volatile uint32_t*>(p) : 0xFFFFFFFFu;
}

void pc_write8(PcSegment seg, uint32_t offset, uint8_t value) {
    if (volatile uint8_t* p = hosted_memory_at(physical(seg, offset), 1)) *p = value;
}

void pc_write32(PcSegment seg, uint32_t offset, uint32_t value) {
    if (volatile uint8_t* p = hosted_memory_at(physical(seg, offset), 4)) *reinterpret_cast<volatile uint32_t*>(p) = value;
}

// The processor runs in protected (or long) mode under the system: CR0
// reads with protection on, the switches of flat real mode are refused, and
// no CR0 bit is ever written.
uint32_t pc_read_cr0() { return 1; }
int pc_write_cr0(uint32_t) { return -1; }
int pc_load_gdtr(const uint8_t*) { return -1; }
uint32_t pc_linear_address(const void*, uint32_t) { return 0; }

// The system keeps its interrupts. None of its handlers touches an
// adapter's registers unless a driver of the function runs, and
// pc_claim_pci_function asks before such a function is touched. (Under UEFI
// a raised TPL would stop nothing more, and would forbid the file and
// console services that the write loop still needs: its journal, its
// progress.)
void pc_disable_interrupts() {}
void pc_enable_interrupts() {}

// Flat real mode has nothing to do here: the BARs are mapped, not reached
// through segment limits, so there is no virtual-8086 monitor to look for
// and no A20 gate (the system runs with it open; the keyboard controller is
// its driver's).
int in_v86_mode() { return 0; }
void enable_a20() {}
void enter_unreal_mode() {}

void pc_int1a(PcBiosRegs* regs) {
    const uint16_t locator = regs->bx;
    const uint16_t function = regs->ax;
    regs->carry = 1;
    if (function != 0xB109 && function != 0xB10C) {
        regs->ax = static_cast<uint16_t>(0x8100 | (function & 0xFF));  // function not supported
        return;
    }
    if (regs->di & 1) {
        regs->ax = static_cast<uint16_t>(0x8700 | (function & 0xFF));  // bad register number
        return;
    }
    if (function == 0xB109)
        regs->cx = static_cast<uint16_t>(hosted_config_read(locator, regs->di, 2));
    else
        hosted_config_write(locator, regs->di, 2, regs->cx);
    regs->ax &= 0x00FF;
    regs->carry = 0;
}
