// The question a backend of real hardware asks before it claims an adapter
// that a driver of the system manages: the drivers of the adapter's slot
// named, then one key.
#pragma once

#include <cstdint>

// A function of the adapter's slot and the driver that manages it, both as
// the messages name them.
struct SlotDriver {
    const char* location;  // null: the adapter's own function
    const char* driver;
};

// Names each driver ("the kernel driver", "the UEFI driver" as kind) and
// asks; nothing when count is 0. 0 to go on with the adapter at location
// at, -1 when it is left to its driver (said so).
int ask_about_drivers(uint16_t device, const char* at, const char* kind, const SlotDriver* drivers, int count);
