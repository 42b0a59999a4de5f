// The parallel flash driver of family 3.
#pragma once

#include <cstdint>

#include "adapters/adapter.h"

int par_probe(AdapterInfo* adapter, FlashInfo* flash);
int par_close(AdapterInfo* adapter, FlashInfo* flash);
int par_write(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, const uint8_t* source, uint32_t length);
int par_erase_sector(AdapterInfo* adapter, FlashInfo* flash, uint32_t address);
int par_control(AdapterInfo* adapter, FlashInfo* flash, uint16_t code, void* argument);
