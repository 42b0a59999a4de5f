// The host's terminal and clock under DOS.
#include "dos/dos.h"
#include "platform/host.h"

namespace {

DosRegs dos_call(uint16_t ax, uint16_t bx) {
    DosRegs r{};
    r.ax = ax;
    r.bx = bx;
    r.ds = g_DosDataSegment;
    r.es = g_DosDataSegment;
    dos_int21(&r);
    return r;
}

}  // namespace

// The handle's device information: bit 7 marks a character device.
bool stdout_is_terminal() {
    const DosRegs r = dos_call(0x4400, 1);
    return !(r.flags & 1) && (r.dx & 0x80);
}

// The time of day: hours and minutes in CX, seconds and hundredths in DX.
uint32_t clock_ms() {
    const DosRegs r = dos_call(0x2C00, 0);
    return ((uint32_t(r.cx >> 8) * 60 + (r.cx & 0xFF)) * 60 + (r.dx >> 8)) * 1000 + uint32_t(r.dx & 0xFF) * 10;
}
