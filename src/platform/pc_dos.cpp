// Binds the seam to the real PC under DOS: the instructions themselves.
//
// Between setting and clearing CR0 bit 0 the data segment registers hold a
// protected-mode selector whose base is not the program's: the segment
// loads and the CR0 write used there keep everything in registers and touch
// no data through DS or ES.
#include "platform/pc.h"

#include "dos/dos.h"
#include "platform/flat.h"

const char g_PcKind[] = "dos";

uint8_t pc_in8(uint16_t port) {
    uint8_t value;
    asm volatile("inb %w1, %b0" : "=a"(value) : "Nd"(port));
    return value;
}

uint16_t pc_in16(uint16_t port) {
    uint16_t value;
    asm volatile("inw %w1, %w0" : "=a"(value) : "Nd"(port));
    return value;
}

uint32_t pc_in32(uint16_t port) {
    uint32_t value;
    asm volatile("inl %w1, %k0" : "=a"(value) : "Nd"(port));
    return value;
}

void pc_out8(uint16_t port, uint8_t value) { asm volatile("outb %b0, %w1" : : "a"(value), "Nd"(port)); }
void pc_out16(uint16_t port, uint16_t value) { asm volatile("outw %w0, %w1" : : "a"(value), "Nd"(port)); }
void pc_out32(uint16_t port, uint32_t value) { asm volatile("outl %k0, %w1" : : "a"(value), "Nd"(port)); }

// ES follows DS: the compiler's string instructions store through ES, and
// the program's data segment is both. After flat real mode that leaves ES
// on the program's segment again, not on the protected-mode selector.
int pc_load_segment(PcSegment seg, uint16_t selector) {
    switch (seg) {
    case SEG_DS: asm volatile("movw %w0, %%ds\n\tmovw %w0, %%es" : : "r"(selector) : "memory"); break;
    case SEG_ES: asm volatile("movw %w0, %%es" : : "r"(selector) : "memory"); break;
    case SEG_FS: asm volatile("movw %w0, %%fs" : : "r"(selector) : "memory"); break;
    case SEG_GS: asm volatile("movw %w0, %%gs" : : "r"(selector) : "memory"); break;
    }
    return 0;
}

uint16_t pc_segment_value(PcSegment seg) {
    uint16_t value = 0;
    switch (seg) {
    case SEG_DS: asm volatile("movw %%ds, %w0" : "=r"(value)); break;
    case SEG_ES: asm volatile("movw %%es, %w0" : "=r"(value)); break;
    case SEG_FS: asm volatile("movw %%fs, %w0" : "=r"(value)); break;
    case SEG_GS: asm volatile("movw %%gs, %w0" : "=r"(value)); break;
    }
    return value;
}

// The flat accessors go through FS; the other registers are here for
// completeness of the seam.
#define SEGMENT_ACCESS(prefix, op, ...)                                            \
    switch (seg) {                                                                 \
    case SEG_DS: asm volatile(op "%%ds:" prefix __VA_ARGS__ : "memory"); break; \
    case SEG_ES: asm volatile(op "%%es:" prefix __VA_ARGS__ : "memory"); break; \
    case SEG_FS: asm volatile(op "%%fs:" prefix __VA_ARGS__ : "memory"); break; \
    case SEG_GS: asm volatile(op "%%gs:" prefix __VA_ARGS__ : "memory"); break; \
    }

uint8_t pc_read8(PcSegment seg, uint32_t offset) {
    uint8_t value = 0;
    SEGMENT_ACCESS("(%k1), %b0", "movb ", : "=q"(value) : "r"(offset))
    return value;
}

uint32_t pc_read32(PcSegment seg, uint32_t offset) {
    uint32_t value = 0;
    SEGMENT_ACCESS("(%k1), %k0", "movl ", : "=r"(value) : "r"(offset))
    return value;
}

void pc_write8(PcSegment seg, uint32_t offset, uint8_t value) {
    SEGMENT_ACCESS("(%k1)", "movb %b0, ", : : "q"(value), "r"(offset))
}

void pc_write32(PcSegment seg, uint32_t offset, uint32_t value) {
    SEGMENT_ACCESS("(%k1)", "movl %k0, ", : : "r"(value), "r"(offset))
}

namespace {

// CR0's low half, which any program may read: under a virtual-8086 monitor
// its protection-enable bit is set.
uint16_t machine_status_word() {
    uint16_t word;
    asm volatile("smsw %%ax" : "=a"(word));
    return word;
}

}  // namespace

// Under a virtual-8086 monitor CR0 cannot be read, only the machine status
// word.
uint32_t pc_read_cr0() {
    if (machine_status_word() & 1) return 1;
    uint32_t value;
    asm volatile("movl %%cr0, %k0" : "=r"(value));
    return value;
}

namespace {

// A DOS or BIOS call may switch modes itself (a memory manager's or a disk
// cache's copy) and come back with 64 KiB segment limits, which the next
// access to the work buffer or an adapter's window would fault on. Flat
// real mode is entered again after every such call, with FS, GS and the
// interrupt flag as they were.
void renew_flat_mode() {
    const uint16_t fs = pc_segment_value(SEG_FS), gs = pc_segment_value(SEG_GS);
    uint16_t flags;
    asm volatile("pushfw\n\tpopw %w0" : "=r"(flags));
    enter_unreal_mode();
    pc_load_segment(SEG_FS, fs);
    pc_load_segment(SEG_GS, gs);
    asm volatile("pushw %w0\n\tpopfw" : : "r"(flags) : "memory", "cc");
}

void after_bios_call() {
    if (g_DosAfterCall != nullptr) g_DosAfterCall();
}

}  // namespace

int pc_write_cr0(uint32_t value) {
    // Setting PE happens in real mode, where the flag can be read; clearing
    // it happens with the flat selector loaded, where it cannot.
    if ((value & 1u) && (machine_status_word() & 1)) return -1;
    if (value & 1u) g_DosAfterCall = &renew_flat_mode;  // flat real mode from now on
    asm volatile("movl %k0, %%cr0\n\t"
                 "jmp 1f\n"  // the prefetched instructions go
                 "1:"
                 :
                 : "r"(value)
                 : "memory");
    return 0;
}

int pc_load_gdtr(const uint8_t image[6]) {
    struct Image {
        uint8_t bytes[6];
    };
    asm volatile("lgdtl %0" : : "m"(*reinterpret_cast<const Image*>(image)));
    return 0;
}

uint32_t pc_linear_address(const void* object, uint32_t) {
    return (static_cast<uint32_t>(g_DosDataSegment) << 4) + reinterpret_cast<uint32_t>(object);
}

void pc_disable_interrupts() { asm volatile("cli" : : : "memory"); }
void pc_enable_interrupts() { asm volatile("sti" : : : "memory"); }

void pc_int1a(PcBiosRegs* regs) {
    uint16_t ax = regs->ax, bx = regs->bx, cx = regs->cx, di = regs->di;
    bool carry;
    asm volatile("int $0x1a" : "+a"(ax), "+b"(bx), "+c"(cx), "+D"(di), "=@ccc"(carry) : : "edx", "esi", "memory");
    regs->ax = ax;
    regs->bx = bx;
    regs->cx = cx;
    regs->di = di;
    regs->carry = carry;
    after_bios_call();
}

// One PCI domain, reached through mechanism #1 and the BIOS.
int32_t pc_select_pci_domain(int index) { return index == 0 ? 0 : -1; }

// DOS drives no PCI function.
int pc_claim_pci_function(uint32_t, uint8_t, uint8_t) { return 0; }

// The BIOS keyboard service: one key, no echo. Extended keys give 0.
int pc_read_key() {
    uint16_t ax = 0x0000;
    asm volatile("int $0x16" : "+a"(ax) : : "memory");
    after_bios_call();
    return ax & 0xFF;
}
