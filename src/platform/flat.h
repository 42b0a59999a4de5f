// Flat physical memory access from real mode: the A20 gate, the switch that
// leaves 4 GiB limits in the data segment registers, and the accessors.
#pragma once

#include <cstdint>

#include "platform/pc.h"

// CR0 bit 0; non-zero means a virtual-8086 monitor runs the program.
int in_v86_mode();

// Opens the A20 gate through the keyboard controller and returns with
// interrupts disabled. A controller that never answers ends the program.
void enable_a20();

// Loads GS, FS, ES and DS with a 4 GiB descriptor in protected mode and
// returns to real mode, keeping the limits. Interrupts are enabled after.
void enter_unreal_mode();

// One access at a 32-bit physical address; need enable_a20 and
// enter_unreal_mode first. FS is borrowed for each access and given back, so
// the accessors leave the segment registers as they found them. Inline: every
// register access of every driver is one or two of these.
inline uint8_t flat_read8(uint32_t address) {
    uint16_t saved = pc_segment_value(SEG_FS);
    pc_load_segment(SEG_FS, 0);
    uint8_t value = pc_read8(SEG_FS, address);
    pc_load_segment(SEG_FS, saved);
    return value;
}

inline uint32_t flat_read32(uint32_t address) {
    uint16_t saved = pc_segment_value(SEG_FS);
    pc_load_segment(SEG_FS, 0);
    uint32_t value = pc_read32(SEG_FS, address);
    pc_load_segment(SEG_FS, saved);
    return value;
}

inline void flat_write8(uint32_t address, uint8_t value) {
    uint16_t saved = pc_segment_value(SEG_FS);
    pc_load_segment(SEG_FS, 0);
    pc_write8(SEG_FS, address, value);
    pc_load_segment(SEG_FS, saved);
}

inline void flat_write32(uint32_t address, uint32_t value) {
    uint16_t saved = pc_segment_value(SEG_FS);
    pc_load_segment(SEG_FS, 0);
    pc_write32(SEG_FS, address, value);
    pc_load_segment(SEG_FS, saved);
}
