// Device families as data: one row per family, with the window that holds
// its registers, how they are reached, which driver serves its flash, what
// it can do and the hooks where it differs from the others. The commands
// ask for a capability; no file outside the families asks which family an
// adapter is.
#pragma once

#include <cstdint>

#include "adapters/adapter.h"

// What a family can do, or where it differs: one bit each.
enum Capability : uint32_t {
    // The autoload leads the flash: an update erases it first and writes it
    // last, so that a cut never leaves it pointing at half-written
    // firmware, and a raw file written at 0 is an autoload.
    CAP_AUTOLOAD_FIRST = 1u << 0,
    // The low byte of the autoload's version names its variant.
    CAP_AUTOLOAD_VARIANTS = 1u << 1,
    // Takes an option ROM made for another of its devices, with a warning,
    // and refuses one for a device the table does not know; the others
    // refuse any other device's.
    CAP_LENIENT_BIOS_HEADER = 1u << 2,
    // Of some devices: an update erases the autoload's first words whatever
    // the image holds.
    CAP_ERASES_AUTOLOAD_WORDS = 1u << 3,
};

// What discovery makes of a PCI function of the family (keep_function).
enum KeepFunction : int {
    SKIP_FUNCTION = 0,  // not an adapter
    KEEP_FUNCTION = 1,  // an adapter
};

struct Family {
    uint8_t code;          // the device table's family code
    uint8_t window_bar;    // the BAR that holds the register window
    uint8_t fallback_bar;  // the BAR taken when that one holds 0
    RegReadFn reg_read;    // null: the driver reaches its window itself
    RegWriteFn reg_write;
    const FlashOps* driver;
    uint32_t caps;  // Capability bits
    // Hooks; null where the family needs none.
    int (*keep_function)(AdapterInfo* adapter);  // KeepFunction, for a function found on the bus
    int (*pre_probe)(AdapterInfo* adapter);      // before the chip is identified
    uint32_t (*device_caps)(uint16_t device_id);  // capabilities of some of its devices only
};

// The row of a device identifier's family; null for one the device table
// does not list.
const Family* family_for(uint16_t device_id);
// Whether the adapter's family, or its device, has the capability.
bool has_capability(const AdapterInfo* adapter, uint32_t cap);
// Whether the device table lists the identifier.
bool known_device(uint16_t device_id);
int is_plain_index_device(uint16_t device_id);

// Family 5's hooks.
int family5_keep_function(AdapterInfo* adapter);
int family5_pre_probe(AdapterInfo* adapter);
uint32_t family5_device_caps(uint16_t device_id);
