// Binds the seam to the emulated PC. This is the only file of the program
// that knows the emulated PC exists.
#include "platform/pc.h"

#include <cstring>

#include "base/run.h"
#include "platform/own_file.h"
#include "sim/sim.h"

const char g_PcKind[] = "emulated";

namespace {

// The emulated PC's own ends (a machine file it cannot use, a fault, a
// power cut) stop the process where it is: the run's end comes first.
const bool s_EndsReported = (sim::on_end(&run_end), true);

}  // namespace

// Forwards every hardware operation of the seam to the emulator: port access, segmented memory,
// CPU state, the BIOS interrupt and the keyboard. Arguments and results go through unchanged and
// nothing is kept here, so all machine state lives in the emulator. Only the BIOS call converts
// its data, and the driver claim answers with a constant.
uint8_t pc_in8(uint16_t port) { return sim::port_in8(port); }
uint16_t pc_in16(uint16_t port) { return sim::port_in16(port); }
uint32_t pc_in32(uint16_t port) { return sim::port_in32(port); }
void pc_out8(uint16_t port, uint8_t value) { sim::port_out8(port, value); }
void pc_out16(uint16_t port, uint16_t value) { sim::port_out16(port, value); }
void pc_out32(uint16_t port, uint32_t value) { sim::port_out32(port, value); }

int pc_load_segment(PcSegment seg, uint16_t selector) { return sim::load_segment(seg, selector); }
uint16_t pc_segment_value(PcSegment seg) { return sim::segment_value(seg); }
uint8_t pc_read8(PcSegment seg, uint32_t offset) { return sim::mem_read8(seg, offset); }
uint32_t pc_read32(PcSegment seg, uint32_t offset) { return sim::mem_read32(seg, offset); }
void pc_write8(PcSegment seg, uint32_t offset, uint8_t value) { sim::mem_write8(seg, offset, value); }
void pc_write32(PcSegment seg, uint32_t offset, uint32_t value) { sim::mem_write32(seg, offset, value); }

uint32_t pc_read_cr0() { return sim::read_cr0(); }
int pc_write_cr0(uint32_t value) { return sim::write_cr0(value); }
int pc_load_gdtr(const uint8_t image[6]) { return sim::load_gdtr(image); }
uint32_t pc_linear_address(const void* object, uint32_t size) { return sim::linear_address(object, size); }
void pc_disable_interrupts() { sim::disable_interrupts(); }
void pc_enable_interrupts() { sim::enable_interrupts(); }

// The seam and the emulator each have their own register struct, so the values are copied in and
// back out. Both initialisers go by position: the field order must stay ax, bx, cx, di, carry in
// both structs. Callers read results from the copy back.
void pc_int1a(PcBiosRegs* regs) {
    sim::BiosRegs r{regs->ax, regs->bx, regs->cx, regs->di, regs->carry};
    sim::int1a(&r);
    *regs = PcBiosRegs{r.ax, r.bx, r.cx, r.di, r.carry};
}

// One PCI domain, reached through mechanism #1 and the BIOS.
int32_t pc_select_pci_domain(int index) { return index == 0 ? 0 : -1; }

// The emulated PC runs no operating system's drivers.
int pc_claim_pci_function(uint32_t, uint8_t, uint8_t) { return 0; }

int pc_read_key() { return sim::read_key(); }

// The emulated PC's own place is the folder of its machine file (the
// default machine's is ksflash-sim/): a run from any other folder finds the
// files its flashes left, and machines of their own folders never share one.
const char* state_folder(size_t* length) {
    const char* folder = sim::machine_folder();
    *length = std::strlen(folder);
    return folder;
}
