// Adapter discovery at start-up and the flash shutdown at program end.
#pragma once

#include <cstdint>

#include "families/adapter_table.h"

// How many adapters the user chose to leave to the operating system's
// driver, and how many flash controllers never answered the
// identification: from the records.
int adapters_left_alone();
int adapters_silent();

// Finds the index-th function with this vendor and device identifier and
// fills the record from its configuration space: location, sized BARs,
// ROM BAR, class and header dwords. 0 and the record filled, or -1 and the
// record untouched. The search answers from the bus record where one is
// given (platform/pci.h).
struct PciBus;
int pci_fill_adapter(AdapterInfo* adapter, uint16_t device, int index, uint16_t vendor, PciBus* seen = nullptr);

void discover_adapters();
const DeviceEntry* device_table_entry(int i);
// Closes every flash: 0, or -1 when a close lost data (the "-o" device
// file), which fails the run.
int shutdown_flashes();
