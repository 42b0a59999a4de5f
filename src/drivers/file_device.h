// The file device of "-o": a driver that wraps the adapter's own. Reads,
// writes and erases of every flash go to one file instead of the chip;
// identification, and a reset, stay the wrapped driver's, so the flash
// record keeps the chip's geometry and erase list. It protects nothing.
#pragma once

#include <cstdint>
#include <cstdio>

#include "flash/records.h"

// Puts the file device in front of the adapter's driver (adapter->driver).
void file_device_wrap(AdapterInfo* adapter);

// Creates the file at the first call; then identifies the adapter's chip
// with the wrapped driver.
int file_probe(AdapterInfo* adapter, FlashInfo* flash);
// True when the device file could not be made: nothing of the run can be
// written, so it fails.
bool file_device_failed();
// 0, or -1 when the close lost what the file held.
int file_close(AdapterInfo* adapter, FlashInfo* flash);
int file_read(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, uint8_t* destination, uint32_t length);
int file_write(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, const uint8_t* source, uint32_t length);

// An erase of the chip's list on the file: the bytes of the erased unit
// that the file holds become 0xFF, so every command sees the file as it
// would see the chip.
int file_erase(AdapterInfo* adapter, FlashInfo* flash, const EraseUnit* unit, uint32_t address);
