// The adapter table that discovery fills, the pool of flash records, and
// the device table with its lookups.
#pragma once

#include <cstdint>

#include "flash/records.h"

constexpr int MAX_ADAPTERS = 8;
constexpr int MAX_FLASH_INFOS = 20;

extern AdapterInfo g_AdapterTable[MAX_ADAPTERS];
extern uint8_t g_AdapterCount;

AdapterInfo* get_adapter(int key, int index);
int count_adapters(uint16_t device_id);
FlashInfo* alloc_flash_info();
void free_flash_info(FlashInfo* record);
int flash_info_in_use();  // records of the pool handed out
int sort_adapter_flashes(AdapterInfo* adapter);
FlashInfo* flash_for_chip_select(AdapterInfo* adapter, int chip_select);

// Device table: PCI device identifier to family code (0: not supported).
struct DeviceEntry {
    uint16_t device_id;
    uint8_t family;
};

constexpr uint16_t FIRST_VENDOR_ID = 0x1E5A;
constexpr uint16_t SECOND_VENDOR_ID = 0x1E5B;

// Defined by the binary: the shipped table or the laboratory one. Ends with
// an all-zero entry.
extern const DeviceEntry g_DeviceTable[];
extern const int g_DeviceTableLength;  // entries before the terminating one

const DeviceEntry* find_device_family(uint16_t device_id);
// The family's code, for the run's report: the commands ask for
// capabilities instead (families/family.h).
int family_code(const AdapterInfo* adapter);

// Gives the adapter its family's row, register window, register methods
// and flash operations: 0, or -1 for a device the table does not list.
int attach_flash_ops(AdapterInfo* adapter);
