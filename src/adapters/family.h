// Device families as data: one row per family, with the window that holds
// its registers, how they are reached and which driver serves its flash.
// Every adapter record points at its family's row.
#pragma once

#include <cstdint>

#include "adapters/adapter.h"

struct Family {
    uint8_t code;          // the device table's family code
    uint8_t window_bar;    // the BAR that holds the register window
    uint8_t fallback_bar;  // the BAR taken when that one holds 0
    RegReadFn reg_read;    // null: the driver reaches its window itself
    RegWriteFn reg_write;
    const FlashOps* driver;
};

// The row of a device identifier's family; null for one the device table
// does not list.
const Family* family_for(uint16_t device_id);
