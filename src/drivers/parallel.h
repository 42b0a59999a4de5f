// The parallel flash driver of family 3: byte-wide block-erase flash behind
// a 64 KiB window of the adapter's memory, paged by a BAR0 register.
#pragma once

#include <cstdint>

#include "flash/records.h"

// Registers, relative to BAR0.
constexpr uint32_t PAR_PAGE = 0x3188C;         // (page << 16) | 1 maps page * 64 KiB into the window
constexpr uint32_t PAR_WINDOW_BASE = 0x31884;
constexpr uint32_t PAR_WINDOW_CTRL = 0x31864;
constexpr uint32_t PAR_CS_CONFIG_STAGE = 0x31860;  // chip select word, bit 0 clear
constexpr uint32_t PAR_CS_CONFIG = 0x31880;        // then the word with bit 0 set
constexpr uint32_t PAR_DECODE = 0x20000;           // 8 decode windows of 16 bytes

// The adapter's window_page when the page register's value is not known.
constexpr uint32_t PAR_PAGE_NONE = 0xFFFFFFFF;

// By chip select 0 to 3: the chip select word and the decode-window attribute.
extern const uint32_t g_ParCsConfig[4];
extern const uint8_t g_ParCsAttribute[4];

// par_wait_status: set with the last status when the chip never became ready.
constexpr int PAR_STATUS_TIMEOUT = 0x100;

// The parallel driver's flash operations.
extern const FlashOps g_ParOps;

// Flash operations.
int par_probe(AdapterInfo* adapter, FlashInfo* flash);
int par_close(AdapterInfo* adapter, FlashInfo* flash);
int par_read(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, uint8_t* destination, uint32_t length);
int par_write(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, const uint8_t* source, uint32_t length);
// The block erase, the one erase of the chips' list.
int par_erase(AdapterInfo* adapter, FlashInfo* flash, const EraseUnit* unit, uint32_t address);
// The full reset of the device ("-reset"): -1 only when it never came out
// of reset.
int par_reset_device(AdapterInfo* adapter);
// Locks the blocks of the range. Unlocking is the driver's own, block by
// block as a command meets a locked one.
int par_protect(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, uint32_t length);

// The steps they are made of.
void par_set_page(AdapterInfo* adapter, uint16_t page);
uint8_t par_read_byte(AdapterInfo* adapter, uint32_t address);
uint32_t par_read_word(AdapterInfo* adapter, uint32_t address);
void par_write_byte(AdapterInfo* adapter, uint32_t address, uint8_t value);
void par_select_chip(AdapterInfo* adapter, uint8_t chip_select);
int par_init(AdapterInfo* adapter, uint32_t window_base);
int par_identify(AdapterInfo* adapter, FlashInfo* flash);
int par_find_decode_window(AdapterInfo* adapter, FlashInfo* flash);
// 0 when the chip is ready without an error; the status when it came with
// an error bit; PAR_STATUS_TIMEOUT | status when it never became ready.
int par_wait_status(AdapterInfo* adapter, uint8_t flags, uint32_t timeout_us, uint32_t address);
// 0 done; 1 the block was locked and is unlocked now, repeat the command;
// -1 failed.
int par_settle(AdapterInfo* adapter, FlashInfo* flash, uint32_t timeout_us, uint32_t address);
int par_erase_block(AdapterInfo* adapter, FlashInfo* flash, uint32_t address);
int par_lock_range(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, uint32_t length, int lock);
int par_buffered_write(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, const uint8_t* source,
                       uint32_t length);
int par_reset(uint32_t bar0, uint8_t flags);
