// Adapter discovery at start-up and the flash shutdown at program end.
#pragma once

#include <cstdint>

#include "adapters/adapter.h"

extern uint8_t g_AhciMode;
extern uint8_t g_AhciClassSeen;
extern uint8_t g_AhciSingleFunction;

void discover_adapters();
const DeviceEntry* device_table_entry(int i);
void scan_device(uint16_t device_id);
void shutdown_flashes();
