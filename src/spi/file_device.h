// The file device of "-o": probe, close, read and write of every flash go to
// a file instead of the chip.
#pragma once

#include <cstdint>

#include "adapters/adapter.h"

int file_probe(AdapterInfo* adapter, FlashInfo* flash);
int file_close(AdapterInfo* adapter, FlashInfo* flash);
int file_read(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, uint8_t* destination, uint32_t length);
int file_write(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, const uint8_t* source, uint32_t length);
