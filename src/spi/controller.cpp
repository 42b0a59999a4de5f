// The adapter's SPI controller: command words of both styles, the busy and
// status waits, and write enable.
#include <cstdio>

#include "platform/timing.h"
#include "spi/spi.h"

uint8_t g_SpiOpcodes[SPI_OPCODE_COUNT] = {0x06, 0x04, 0x05, 0x01, 0x03, 0x02, 0x20, 0xC7, 0x9F, 0xD8};

// The controller's own diagnostics bypass the print hook and go straight to
// standard output, in the same stream as everything else.
static void controller_message(const char* format, int number) {
    std::printf(format, number);
}

bool spi_is_staged(const AdapterInfo* adapter) {
    int family = family_of(adapter);
    return family == 1 || family == 2;
}

uint8_t spi_opcode(int index) {
    if (index < 0 || index >= SPI_OPCODE_COUNT) return 0;
    return g_SpiOpcodes[index];
}

uint32_t spi_staged_command(uint8_t opcode, bool reading, uint32_t count, uint32_t address) {
    uint32_t word = uint32_t(opcode) << 24 | (count & 0x7) << 19 | (reading ? 1u << 23 : 0u);
    if (address != 0xFFFFFFFF) word |= 1u << 22 | (address & 0x30000) | (address & 0xFFFF);
    return word;
}

int spi_issue(AdapterInfo* adapter, uint32_t command) {
    if (spi_is_staged(adapter)) {
        adapter->reg_write(adapter, SPI_CTRL, 0x20000000);
        adapter->reg_write(adapter, SPI_ADDR, command);
        adapter->reg_write(adapter, SPI_CTRL, 0x20100000);
    } else {
        adapter->reg_write(adapter, SPI_CTRL, command);
    }
    return 0;
}

// A controller command lasts microseconds, so this spins without pausing.
int spi_wait_ready(AdapterInfo* adapter, uint32_t max_polls) {
    uint32_t busy = spi_is_staged(adapter) ? 1u << 20 : 1u << 4;
    for (uint32_t i = 0; i < max_polls; ++i) {
        if ((adapter->reg_read(adapter, SPI_CTRL) & busy) == 0) return 0;
    }
    controller_message("%d timeout\n", 664);
    return -1;
}

int spi_read_status(AdapterInfo* adapter, uint8_t* status) {
    if (spi_is_staged(adapter)) {
        spi_issue(adapter, spi_staged_command(spi_opcode(OP_RDSR), true, 1, 0xFFFFFFFF));
    } else {
        spi_issue(adapter, uint32_t(spi_opcode(OP_RDSR)) << 16 | 0x2130);
    }
    if (spi_wait_ready(adapter, 100000) != 0) {
        controller_message("%d timeout\n", 1128);
        return -1;
    }
    *status = uint8_t(adapter->reg_read(adapter, SPI_DATA));
    return 0;
}

// Each poll is one status command and a 20 us pause, so timeout_us is close
// to a time.
int spi_wait_status(AdapterInfo* adapter, uint8_t mask, uint8_t expected, uint32_t timeout_us) {
    uint32_t polls = timeout_us / 20;
    for (uint32_t i = 0; i < polls; ++i) {
        uint8_t status = 0;
        if (spi_read_status(adapter, &status) != 0) {
            controller_message("%d\n", 1198);
        } else if ((status & mask) == expected) {
            return 0;
        }
        delay_us(20);
    }
    return -1;
}

int spi_write_enable(AdapterInfo* adapter) {
    if (spi_is_staged(adapter)) {
        spi_issue(adapter, spi_staged_command(spi_opcode(OP_WREN), false, 0, 0xFFFFFFFF));
    } else {
        spi_issue(adapter, uint32_t(spi_opcode(OP_WREN)) << 16 | 0x30);
    }
    if (spi_wait_ready(adapter, 200000) != 0) {
        uint8_t status = 0xFF;  // what a dead bus reads when the status read fails too
        spi_read_status(adapter, &status);
        std::printf("write enable failed,flash status %X.\n", unsigned(status));
        return -1;
    }
    // The latch set and no write in progress.
    if (spi_wait_status(adapter, 0x03, 0x02, 3000000) != 0) {
        controller_message("%d\n", 1240);
        return -1;
    }
    return 0;
}
