// The seam between the program and the PC it runs on.
//
// Everything of the PC that the program touches goes through these calls:
// I/O ports, physical memory through a data segment register, processor
// control, the BIOS PCI services of interrupt 0x1A and the console key
// reader. The program's own algorithms (A20, flat real mode, mechanism #1,
// timer waits) are written on top of them. A backend defines the functions;
// the default build binds them to the emulated PC in pc_sim.cpp, KSFLASH.EXE
// to the real PC under DOS in pc_dos.cpp, ksflash-hw to a running Linux in
// pc_linux.cpp.
#pragma once

#include <cstdint>

// The PC behind the seam, as the run's report names it: "emulated",
// "linux", "dos" or "uefi".
extern const char g_PcKind[];

// I/O ports.
uint8_t pc_in8(uint16_t port);
uint16_t pc_in16(uint16_t port);
uint32_t pc_in32(uint16_t port);
void pc_out8(uint16_t port, uint8_t value);
void pc_out16(uint16_t port, uint16_t value);
void pc_out32(uint16_t port, uint32_t value);

// Data segment registers usable for memory accesses.
enum PcSegment : uint8_t { SEG_DS = 0, SEG_ES = 1, SEG_FS = 2, SEG_GS = 3 };

// Loads a segment register. In real mode the base becomes selector * 16 and
// the cached limit is kept; with CR0 bit 0 set the descriptor is taken from
// the descriptor table. Returns 0, or -1 when the processor refuses the load
// (a protected-mode selector under a virtual-8086 monitor).
int pc_load_segment(PcSegment seg, uint16_t selector);
uint16_t pc_segment_value(PcSegment seg);

// Memory accesses at a 32-bit offset from a segment register's base.
uint8_t pc_read8(PcSegment seg, uint32_t offset);
uint32_t pc_read32(PcSegment seg, uint32_t offset);
void pc_write8(PcSegment seg, uint32_t offset, uint8_t value);
void pc_write32(PcSegment seg, uint32_t offset, uint32_t value);

// Processor control.
uint32_t pc_read_cr0();
int pc_write_cr0(uint32_t value);        // 0, or -1 when refused
int pc_load_gdtr(const uint8_t image[6]);  // limit (u16) then linear base (u32)
// Linear address at which the processor sees an object of the program's
// data segment (data segment * 16 + offset).
uint32_t pc_linear_address(const void* object, uint32_t size);
void pc_disable_interrupts();
void pc_enable_interrupts();

// BIOS services of interrupt 0x1A: AX, BX, CX, DI in; CX, AH and carry out.
struct PcBiosRegs {
    uint16_t ax;
    uint16_t bx;
    uint16_t cx;
    uint16_t di;
    uint8_t carry;
};
void pc_int1a(PcBiosRegs* regs);

// PCI domains (segment groups): selects the index-th, counting from 0, for
// the configuration accesses that follow (mechanism #1 and the BIOS
// services) and gives its number, or -1 past the last. A PC without
// domains has domain 0 alone.
int32_t pc_select_pci_domain(int index);

// Asked before the program first touches a PCI function's registers: 0 to go
// on, and from then on the function's BARs are served; -1 to leave the
// function alone (a driver of the operating system drives it and the user
// did not agree). Where no such driver can run, 0.
int pc_claim_pci_function(uint32_t domain, uint8_t bus, uint8_t devfn);

// One key from the console, without echo. End of input gives a value that
// is neither "y", "Y" nor a printable key.
int pc_read_key();
