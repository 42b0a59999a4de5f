// The emulated PC's processor-side interface: what a program running on it
// can do. The program reaches it only through its platform seam.
#pragma once

#include <cstdint>

namespace sim {

uint8_t port_in8(uint16_t port);
uint16_t port_in16(uint16_t port);
uint32_t port_in32(uint16_t port);
void port_out8(uint16_t port, uint8_t value);
void port_out16(uint16_t port, uint16_t value);
void port_out32(uint16_t port, uint32_t value);

// seg: 0 DS, 1 ES, 2 FS, 3 GS.
int load_segment(int seg, uint16_t selector);
uint16_t segment_value(int seg);
uint8_t mem_read8(int seg, uint32_t offset);
uint32_t mem_read32(int seg, uint32_t offset);
void mem_write8(int seg, uint32_t offset, uint8_t value);
void mem_write32(int seg, uint32_t offset, uint32_t value);

uint32_t read_cr0();
int write_cr0(uint32_t value);
int load_gdtr(const uint8_t image[6]);
uint32_t linear_address(const void* object, uint32_t size);
void disable_interrupts();
void enable_interrupts();

struct BiosRegs {
    uint16_t ax;
    uint16_t bx;
    uint16_t cx;
    uint16_t di;
    uint8_t carry;
};
void int1a(BiosRegs* regs);

int read_key();

// Called when the emulated PC itself ends the process (a machine file it
// cannot use, status 3; a fault, 6; the power cut, 5) just before it does,
// with the status and the line it prints on standard error: the program
// may still say how its run ended.
void on_end(void (*hook)(int status, const char* line));

// The folder of the machine file, with its separator ("" the current
// folder; the default machine's is ksflash-sim/): the emulated PC's own
// place. Before the first access, the current folder.
const char* machine_folder();

}  // namespace sim
