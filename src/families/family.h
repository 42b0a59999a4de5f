// Device families as data: one row per family, with the window that holds
// its registers, how they are reached, which driver serves its flash, what
// it can do and the hooks where it differs from the others. The commands
// ask for a capability; no file outside the families asks which family an
// adapter is.
#pragma once

#include <cstdint>

#include "families/adapter_table.h"

// What a family can do, or where it differs: one bit each.
enum Capability : uint16_t {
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
    // Every erase unit a write touches is erased and written again.
    CAP_WHOLE_UNIT_REWRITE = 1u << 4,
    // A write that starts at an image header slot erases the slot's block
    // as its first unit.
    CAP_HEADER_SLOT_BLOCK = 1u << 5,
    // The controller boots through its autoload and loaders: an erase
    // warns that it may not work without them, an update keeps an autoload
    // of the version it holds, and the autoload-only pass of an erase
    // clears the autoload and loaders at their own places.
    CAP_BOOTS_FROM_AUTOLOAD = 1u << 6,
    // An erase of the flash asks once more, for a capital Y.
    CAP_ASKS_BEFORE_ERASE = 1u << 7,
    // The adapter-information step saves what hba_info.txt describes.
    CAP_HBA_INFO = 1u << 8,
    // Takes an option ROM whatever device its header names.
    CAP_ANY_BIOS_HEADER = 1u << 9,
    // Several flashes, one per chip select: a command takes the one its
    // chip select names.
    CAP_CHIP_SELECTS = 1u << 10,
    // No autoload on its flash: nothing to look for after an erase.
    CAP_NO_AUTOLOAD = 1u << 11,
    // A whole-chip erase says it is done only in verbose mode.
    CAP_QUIET_CHIP_ERASE = 1u << 12,
    // Its image's FWLOADER goes 192 KiB below the top of the flash, and its
    // BOOT_HDR carries no SPI header.
    CAP_PARALLEL_IMAGE = 1u << 13,
    // The staged controller: its chip is never identified.
    CAP_STAGED = 1u << 14,
    // The option ROM on the adapter is checked, and its version read,
    // before a write.
    CAP_BIOS_ON_ADAPTER = 1u << 15,
};

// What discovery makes of a PCI function of the family (keep_function).
enum KeepFunction : int {
    SKIP_FUNCTION = 0,  // not an adapter
    KEEP_FUNCTION = 1,  // an adapter
    KEEP_DOWN = 2,      // an adapter whose flash interface stays down
    LAST_FUNCTION = 4,  // with either: no later function of the identifier is looked at
};

// What discovery has seen so far, for the hooks.
struct Discovery {
    uint8_t ahci_mode;  // a function reported the controller in AHCI mode
};

struct Family {
    uint8_t code;          // the device table's family code
    uint8_t window_bar;    // the BAR that holds the register window
    uint8_t fallback_bar;  // the BAR taken when that one holds 0
    uint8_t chip_select;   // of the flash that discovery identifies
    RegReadFn reg_read;    // null: the driver reaches its window itself
    RegWriteFn reg_write;
    const FlashOps* driver;
    uint16_t caps;  // Capability bits
    // Hooks; null where the family needs none.
    int (*keep_function)(AdapterInfo* adapter, Discovery* seen);  // KeepFunction, for a function found
    int (*pre_probe)(AdapterInfo* adapter);                       // before the chip is identified
    void (*post_probe)(AdapterInfo* adapter, FlashInfo* flash);   // after it was
    uint16_t (*device_caps)(uint16_t device_id);  // capabilities of some of its devices only
};

// The row of a device identifier's family; null for one the device table
// does not list.
const Family* family_for(uint16_t device_id);
// What a device's family, and the device itself, can do.
uint16_t capabilities(uint16_t device_id);
// Whether the adapter's family, or its device, has the capability (or one
// of several).
inline bool has_capability(const AdapterInfo* adapter, uint16_t cap) { return (adapter->caps & cap) != 0; }
// Whether the device table lists the identifier.
bool known_device(uint16_t device_id);
int is_plain_index_device(uint16_t device_id);

// Family 5's hooks.
int family5_keep_function(AdapterInfo* adapter, Discovery* seen);
int family5_pre_probe(AdapterInfo* adapter);
uint16_t family5_device_caps(uint16_t device_id);

// Family 6's hooks.
int family6_keep_function(AdapterInfo* adapter, Discovery* seen);
void family6_post_probe(AdapterInfo* adapter, FlashInfo* flash);
