// The adapter's SPI controller: the command word, the busy and status
// waits, and write enable. Every wait is bounded by time on the timer.
#include <cstdio>

#include "base/output.h"
#include "platform/timing.h"
#include "drivers/spi.h"

namespace {

// A controller command lasts microseconds; one still busy after this long
// never ends.
constexpr uint32_t CONTROLLER_LIMIT_MS = 100;
// Busy-bit and status reads before a wait starts to look at the timer (six
// port accesses each time): nearly every command, and every program
// command, is done by then.
constexpr int FAST_POLLS = 32;
constexpr uint32_t BUSY = 1u << 4;

// The controller's own diagnostics bypass the print hook and go straight to
// standard output, in the same stream as everything else; the run's report
// still sees them.
void controller_message(const char* format, int number) {
    char text[16];
    std::snprintf(text, sizeof text, format, number);
    std::fputs(text, stdout);
    console_note(text);
}

bool controller_idle(AdapterInfo* adapter) { return (adapter->reg_read(adapter, SPI_CTRL) & BUSY) == 0; }

}  // namespace

uint8_t spi_opcode(const FlashInfo* flash, int index) {
    if (flash->chip == nullptr || index < 0 || index >= SPI_OPCODE_COUNT) return 0;
    return flash->chip->opcodes[index];
}

int spi_issue(AdapterInfo* adapter, uint32_t command) {
    adapter->reg_write(adapter, SPI_CTRL, command);
    return 0;
}

int spi_wait_ready(AdapterInfo* adapter) {
    for (int i = 0; i < FAST_POLLS; ++i) {
        if (controller_idle(adapter)) return 0;
    }
    Stopwatch watch;
    stopwatch_start(&watch);
    while (!stopwatch_expired(&watch, CONTROLLER_LIMIT_MS)) {
        if (controller_idle(adapter)) return 0;
    }
    // A controller that stopped answering may come back reset.
    forget_held_index(adapter);
    controller_message("%d timeout\n", 664);
    return -1;
}

int spi_read_status(AdapterInfo* adapter, const FlashInfo* flash, uint8_t* status) {
    spi_issue(adapter, uint32_t(spi_opcode(flash, OP_RDSR)) << 16 | 0x2130);
    if (spi_wait_ready(adapter) != 0) {
        controller_message("%d timeout\n", 1128);
        return -1;
    }
    *status = uint8_t(adapter->reg_read(adapter, SPI_DATA));
    return 0;
}

// A program command is done within a few status reads: those go back to
// back, so the chip is seen ready at most one read late. After them the
// status is read every 20 us until it matches or limit_ms have passed, and
// once more after the limit, so a chip that finished during the last pause
// is not called failed.
int spi_wait_status(AdapterInfo* adapter, const FlashInfo* flash, uint8_t mask, uint8_t expected, uint32_t limit_ms) {
    Stopwatch watch;  // started once the reads back to back are over
    for (int reads = 0;; ++reads) {
        const bool timed = reads >= FAST_POLLS;
        if (reads == FAST_POLLS) stopwatch_start(&watch);
        const bool last = timed && stopwatch_passed(&watch, limit_ms);
        uint8_t status = 0;
        if (spi_read_status(adapter, flash, &status) != 0) {
            controller_message("%d\n", 1198);
            return -1;
        }
        if ((status & mask) == expected) return 0;
        if (last) return -1;
        if (timed) stopwatch_pause_us(&watch, 20);
    }
}

int spi_write_enable(AdapterInfo* adapter, const FlashInfo* flash) {
    if (flash->chip == nullptr) return -1;
    spi_issue(adapter, uint32_t(spi_opcode(flash, OP_WREN)) << 16 | 0x30);
    if (spi_wait_ready(adapter) != 0) {
        uint8_t status = 0xFF;  // what a dead bus reads when the status read fails too
        spi_read_status(adapter, flash, &status);
        std::printf("write enable failed,flash status %X.\n", unsigned(status));
        return -1;
    }
    // The latch set and no write in progress.
    if (spi_wait_status(adapter, flash, 0x03, 0x02, flash->chip->limits.status_ms) != 0) {
        controller_message("%d\n", 1240);
        return -1;
    }
    return 0;
}
