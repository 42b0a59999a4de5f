// The emulated PC's memory bus, for a CPU emulator that runs a real-mode
// program on it: physical addresses behind the A20 gate, each access one
// memory access on the virtual clock, as through a segment register. Ports,
// the PCI BIOS and the keys are those of sim.h. Segment limits are the CPU
// emulator's business here.
#pragma once

#include <cstdint>

namespace sim {

// width 1, 2 or 4.
uint32_t bus_read(uint32_t address, int width);
void bus_write(uint32_t address, int width, uint32_t value);

}  // namespace sim
