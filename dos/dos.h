// KSFLASH.EXE's view of DOS: the interrupt 0x21 call and the program's own
// segments.
#pragma once

#include <stdint.h>

extern "C" {

// Registers in and out of an interrupt 0x21 call; flags holds the flags
// after it (bit 0 is carry, the error flag).
struct DosRegs {
    uint16_t ax, bx, cx, dx, si, di, ds, es;
    uint16_t flags;
};
void dos_int21(DosRegs* regs);

// Set by the start-up code: the real-mode segment of the program's data
// (DS = ES = SS) and of its program segment prefix.
extern uint16_t g_DosDataSegment;
extern uint16_t g_DosPspSegment;

// Called after every DOS call, when set (the program's renewal of flat real
// mode).
extern void (*g_DosAfterCall)();

// The segment and offset by which DOS reaches a byte of the program's data.
// Offsets above 64 KiB (the work buffer) need a segment of their own.
inline uint16_t dos_segment_of(const void* p) {
    return static_cast<uint16_t>(g_DosDataSegment + (reinterpret_cast<uint32_t>(p) >> 4));
}
inline uint16_t dos_offset_of(const void* p) { return static_cast<uint16_t>(reinterpret_cast<uint32_t>(p) & 15); }

}
