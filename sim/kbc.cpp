// The keyboard controller at ports 0x60 and 0x64: the status bits of an
// 8042, its command byte, and the output port whose bit 1 is the A20 gate.
#include "sim/machine_state.h"

namespace sim {

// The keyboard controller's output port; bit 1 is the A20 gate.
void set_output_port(Machine& m, uint8_t value) {
    m.out_port = value;
    m.a20_mask = (value & 0x02) ? 0xFFFFFFFFu : ~(1u << 20);
}

uint8_t kbc_status(Machine& m) {
    uint8_t s = 0x14 | (m.last_was_command ? 0x08 : 0) | (m.ibf ? 0x02 : 0) | (m.obf ? 0x01 : 0);
    m.ibf = false;  // the controller takes the byte while the driver looks
    return s;
}

void kbc_command(Machine& m, uint8_t cmd) {
    m.ibf = true;
    m.last_was_command = true;
    m.pending = 0;
    switch (cmd) {
    case 0xAD: m.command_byte |= 0x10; break;
    case 0xAE: m.command_byte &= (uint8_t)~0x10; break;
    case 0x20: m.out_buf = m.command_byte, m.obf = true; break;
    case 0xD0: m.out_buf = m.out_port, m.obf = true; break;
    case 0x60:
    case 0xD1: m.pending = cmd; break;
    case 0xDD: set_output_port(m, m.out_port & (uint8_t)~0x02); break;
    case 0xDF: set_output_port(m, m.out_port | 0x02); break;
    default: break;
    }
}

void kbc_data(Machine& m, uint8_t v) {
    m.ibf = true;
    m.last_was_command = false;
    if (m.pending == 0xD1) set_output_port(m, v);
    if (m.pending == 0x60) m.command_byte = v;
    m.pending = 0;
}

}  // namespace sim
