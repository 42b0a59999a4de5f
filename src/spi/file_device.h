// The file device of "-o": probe, close, read and write of every flash go to
// a file instead of the chip. Identification still asks the adapter's chip,
// so the flash record keeps the chip's geometry.
#pragma once

#include <cstdint>
#include <cstdio>

#include "adapters/adapter.h"

// The device file, shared by every adapter of the run; null while closed.
extern FILE* g_FlashFile;

// Creates the file at the first call; then identifies the adapter's chip
// with the adapter's own driver (SPI, or parallel for family 3).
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
