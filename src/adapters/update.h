// Family-independent update, copy and range-erase algorithms.
#pragma once

#include <cstdint>

#include "adapters/adapter.h"

int flash_update(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, const uint8_t* data, uint32_t length,
                 uint8_t* work);
int flash_update_blocks(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, const uint8_t* data,
                        uint32_t length, uint8_t* work);
int flash_copy(AdapterInfo* adapter, FlashInfo* flash, uint32_t source, uint32_t destination, uint32_t length);
int flash_erase_range(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, uint32_t length);
