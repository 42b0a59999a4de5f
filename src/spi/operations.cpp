// SPI flash read, program, erase and protection, as controller commands with
// the chip's own opcodes.
#include "base/output.h"
#include "platform/timing.h"
#include "spi/spi.h"

static uint32_t direct_command(int opcode_index, uint32_t bits) {
    return uint32_t(spi_opcode(opcode_index)) << 16 | bits;
}

// Reads whole aligned words and keeps only the requested bytes, so a partial
// word at either end never writes past the destination.
int spi_read(AdapterInfo* adapter, FlashInfo*, uint32_t address, uint8_t* destination, uint32_t length) {
    if (length == 0) return 0;
    uint64_t end = uint64_t(address) + length;
    for (uint64_t word = address & ~3u; word < end; word += 4) {
        adapter->reg_write(adapter, SPI_ADDR, uint32_t(word));
        spi_issue(adapter, direct_command(OP_READ, 0x3430));  // read 4 bytes at the address
        if (spi_wait_ready(adapter, 300000) != 0) return -1;
        uint32_t data = adapter->reg_read(adapter, SPI_DATA);
        for (int i = 0; i < 4; ++i) {
            uint64_t at = word + i;
            if (at >= address && at < end) destination[at - address] = uint8_t(data >> (8 * i));
        }
    }
    return 0;
}

// One byte per command, each with its own write enable and status poll.
int spi_write(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, const uint8_t* source, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i) {
        if (spi_program(adapter, flash, address + i, source[i], 1) != 0) return -1;
    }
    return 0;
}

int spi_program(AdapterInfo* adapter, FlashInfo*, uint32_t address, uint32_t data, uint32_t count) {
    if (count < 1 || count > 4) return -1;  // the controller moves at most four bytes
    if (spi_write_enable(adapter) != 0) return -1;
    adapter->reg_write(adapter, SPI_DATA, data);
    adapter->reg_write(adapter, SPI_ADDR, address);
    spi_issue(adapter, direct_command(OP_PP, 0x1030 | count << 8));
    if (spi_wait_ready(adapter, 200000) != 0) {
        print("%d timeout\n", 1590);
        return -1;
    }
    if (spi_wait_status(adapter, 0x01, 0x00, 300000) != 0) {
        uint8_t status = 0xFF;
        spi_read_status(adapter, &status);
        print("write failed,flash status %X.\n", unsigned(status));
        return -1;
    }
    return 0;
}

// Sector and block erase differ only in unit, opcode and diagnostic number.
static int erase_unit(AdapterInfo* adapter, uint32_t address, uint32_t unit, int opcode_index, int site) {
    // A record without geometry would align every address down to 0.
    if (unit == 0 || (unit & (unit - 1)) != 0) return -1;
    if (spi_write_enable(adapter) != 0) return -1;
    address &= ~(unit - 1);  // the chip erases whole units only
    adapter->reg_write(adapter, SPI_ADDR, address);
    spi_issue(adapter, direct_command(opcode_index, 0x1030));
    if (spi_wait_ready(adapter, 100000) != 0) {
        print("%d timeout\n", site);
        return -1;
    }
    delay_ms(100);
    // Write in progress and the latch both clear.
    return spi_wait_status(adapter, 0x03, 0x00, 1000000) == 0 ? 0 : -1;
}

int spi_erase_sector(AdapterInfo* adapter, FlashInfo* flash, uint32_t address) {
    return erase_unit(adapter, address, flash->sector_size, OP_SE, 1431);
}

int spi_erase_block(AdapterInfo* adapter, FlashInfo* flash, uint32_t address) {
    return erase_unit(adapter, address, flash->block_size, OP_BE, 1468);
}


int spi_erase_chip(AdapterInfo* adapter, FlashInfo* flash) {
    // A chip erase skips the protected sectors of a chip that has them.
    if (spi_protects_by_sector(flash)) {
        for (uint32_t sector : kProtectionSectors) spi_unprotect_sector(adapter, sector);
    }
    if (spi_write_enable(adapter) != 0) return -1;
    spi_issue(adapter, direct_command(OP_CE, 0x30));
    if (spi_wait_ready(adapter, 10000) != 0) {
        print("%d timeout\n", 1510);
        return -1;
    }
    return spi_wait_status(adapter, 0x03, 0x00, 10000000) == 0 ? 0 : -1;
}

// The staged style carries the address as given; the controller keeps its
// 18 bits.
int spi_erase_sector_staged(AdapterInfo* adapter, FlashInfo*, uint32_t address) {
    if (spi_write_enable(adapter) != 0) return -1;
    spi_issue(adapter, spi_staged_command(spi_opcode(OP_SE), false, 0, address));
    if (spi_wait_ready(adapter, 1000000) != 0) return -1;
    if (spi_wait_status(adapter, 0x03, 0x00, 10000000) != 0) {
        print("%d\n", 1401);
        return -1;
    }
    return 0;
}

// Writing 0 clears the block-protect bits of chips that protect by status.
int spi_write_status(AdapterInfo* adapter, uint32_t value) {
    spi_write_enable(adapter);
    adapter->reg_write(adapter, SPI_DATA, value);
    spi_issue(adapter, direct_command(OP_WRSR, 0x130));  // one data byte sent
    delay_ms(20);
    if (spi_wait_ready(adapter, 100000) == 0) return 0;
    if (spi_wait_status(adapter, 0x01, 0x00, 3000000) == 0) return 0;
    print("%d timeout\n", 1015);
    return 1;
}

// 64 KB sectors below 0x70000; the top 64 KB is split 32K/8K/8K/16K.
uint32_t protection_sector_address(uint32_t address) {
    if (address < 0x70000) return address & 0xFFFF0000;
    if (address < 0x78000) return 0x70000;
    if (address < 0x7A000) return 0x78000;
    if (address < 0x7C000) return 0x7A000;
    return 0x7C000;
}

static int read_protection(AdapterInfo* adapter, uint32_t address, uint8_t* state, int site) {
    adapter->reg_write(adapter, SPI_ADDR, address);
    spi_issue(adapter, uint32_t(SPI_OP_READ_PROTECTION) << 16 | 0x3130);  // address, read 1 byte
    if (spi_wait_ready(adapter, 10000) != 0) {
        print("%d timeout\n", site);
        return -1;
    }
    *state = uint8_t(adapter->reg_read(adapter, SPI_DATA));
    return 0;
}

int spi_read_protection(AdapterInfo* adapter, uint32_t address, uint8_t* state) {
    return read_protection(adapter, address, state, 1090);
}

int spi_unprotect_sector(AdapterInfo* adapter, uint32_t address) {
    address = protection_sector_address(address);
    uint8_t state = 0xFF;
    if (read_protection(adapter, address, &state, 1090) == 0 && state == 0) return 0;
    if (spi_write_enable(adapter) != 0) return -1;
    adapter->reg_write(adapter, SPI_ADDR, address);
    spi_issue(adapter, uint32_t(SPI_OP_UNPROTECT_SECTOR) << 16 | 0x1030);  // address, no data
    if (spi_wait_ready(adapter, 100000) != 0) return -1;
    for (int i = 0; i < 100000; ++i) {
        if (read_protection(adapter, address, &state, 1171) == 0 && state == 0) return 0;
        delay_us(10);
    }
    return 0;  // the bound ran out; the sector may still be protected
}

int spi_close(AdapterInfo*, FlashInfo*) { return 0; }
