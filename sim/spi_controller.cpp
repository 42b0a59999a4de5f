// An adapter's SPI controller: a command starts when its control word is
// written, keeps the controller busy for a few microseconds, and moves up
// to four data bytes between the data register and the chip.
#include <cstdio>

#include "sim/machine_state.h"

namespace sim {

namespace {
constexpr uint8_t PROGRAM = 0x02;
}  // namespace

[[gnu::cold, gnu::noinline]] void controller_error(Adapter& a, const char* what, uint32_t value) {
    ++a.stats.protocol_errors;
    if (a.errors.size() < 1000) {
        char text[96];
        std::snprintf(text, sizeof text, "%s 0x%X", what, (unsigned)value);
        a.errors.push_back(text);
    }
}

void start_command(Machine& m, Adapter& a, uint8_t opcode, bool has_address, uint32_t address, int count,
                   bool reading) {
    count_command(m);
    ++a.stats.spi_commands;
    if (a.cfg.controller_hang_after != 0 && a.stats.spi_commands >= a.cfg.controller_hang_after) a.hung = true;
    a.busy_until = a.hung ? NEVER : m.now + CONTROLLER_BUSY_QUS;
    SpiCommand logged{opcode, has_address, address, (uint8_t)count, reading, reading ? 0 : a.data};
    uint32_t sent_data = a.data;
    if (opcode == PROGRAM && !reading && count > 1) {
        // A controller of its own kind: fewer data bytes go out, or other ones.
        if (count > a.cfg.max_program_bytes) count = a.cfg.max_program_bytes;
        if (a.cfg.garbled_program_bytes) sent_data &= 0xFF;
    }
    if (count > 4) {
        controller_error(a, "data count beyond the data register", (uint32_t)count);
    } else if (!a.hung) {
        uint32_t mask = count == 4 ? 0xFFFFFFFFu : (1u << (8 * count)) - 1;
        uint32_t sent = reading ? 0 : sent_data & mask;
        const uint64_t chip_until = a.chip.busy_until;
        uint32_t got = a.has_chip ? a.chip.command(opcode, has_address, address, count, sent, m.now) : 0xFFFFFFFF;
        if (a.chip.busy_until != chip_until) note_chip_busy(m.now, a.chip.busy_until);
        if (reading) {
            a.data = got & mask;
            logged.data = a.data;
        }
    }
    add_busy(m.now > m.chip_until ? m.now : m.chip_until, a.busy_until, m.controller_until, m.controller_qus);
    if (a.log.size() < MAX_LOGGED_COMMANDS) a.log.push_back(logged);
}

}  // namespace sim
