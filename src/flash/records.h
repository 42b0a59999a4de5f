// The records of the device model: one adapter, one flash chip and its erase
// list, and the flash operations of an adapter. They know no family and no
// driver.
#pragma once

#include <cstdint>

#include "base/buffers.h"

struct AdapterInfo;
struct SpiChipEntry;

// One erase a chip knows: the unit it really erases, the driver's command
// for it and how long it takes.
struct EraseUnit {
    uint32_t size;        // bytes erased, from an address aligned to them; 0: the whole chip, without an address
    uint32_t limit_ms;    // at or above the part's longest: an erase still busy then has failed; 0 ends a list
    uint16_t typical_ms;  // what it takes on a typical part: the cost a write weighs when it picks its erase
    uint8_t command;      // the driver's: an SPI opcode, or the parallel block-erase command
    uint8_t unused;
};
// The most erases a chip's list holds: the smallest unit first, the chip
// erase last.
constexpr int ERASE_UNITS = 3;

// One flash chip behind an adapter.
struct FlashInfo {
    uint32_t device_base;   // parallel family: distance of the mapped flash from reg_base
    uint32_t decode_addr;   // start of this flash in the adapter's flash address space
    uint32_t flash_id;      // identifier bytes, first (manufacturer) in bits 0-7
    uint32_t id_length;     // identifier bytes that identified the chip
    uint32_t size;
    uint32_t sector_size;   // smallest erase unit: the list's first
    const EraseUnit* erases;  // the chip's erase list, ERASE_UNITS entries
    uint8_t flash_flags;
    uint8_t chip_select;
    uint8_t io_unit;        // transfer unit in 4-byte words
    const SpiChipEntry* chip;  // SPI: the chip table row that describes it; null otherwise
    uint8_t program_bytes;     // SPI: data bytes one program command carries now (1 to 4)
    uint8_t program_checked;   // SPI: a command of more than one byte has read back in this run
    uint16_t kept_status;      // SPI: 0x100 | the status whose protect bits a write lifted, put back at the close
};

// What an erase of a flash's list erases: its unit, or the whole chip.
uint32_t unit_size(const FlashInfo* flash, const EraseUnit& unit);
// The erase of the list that erases exactly an aligned unit of size bytes;
// null when the chip has none.
const EraseUnit* erase_of(const FlashInfo* flash, uint32_t size);
// The largest unit of the list below the chip erase.
uint32_t block_size(const FlashInfo* flash);

// The flash operations of one adapter: the driver's, and the write
// engine's update, copy and range erase. Every slot takes the adapter
// first and the flash (or null) second; 0 is success.
struct FlashOps {
    int (*op_probe)(AdapterInfo*, FlashInfo*);
    int (*op_close)(AdapterInfo*, FlashInfo*);
    int (*op_read)(AdapterInfo*, FlashInfo*, uint32_t address, uint8_t* destination, uint32_t length);
    int (*op_write)(AdapterInfo*, FlashInfo*, uint32_t address, const uint8_t* source, uint32_t length);
    int (*op_update)(AdapterInfo*, FlashInfo*, uint32_t address, const uint8_t* data, uint32_t length,
                     uint8_t* work);
    int (*op_copy)(AdapterInfo*, FlashInfo*, uint32_t source, uint32_t destination, uint32_t length);
    // One erase of the chip's list, of the unit that holds address.
    int (*op_erase)(AdapterInfo*, FlashInfo*, const EraseUnit* unit, uint32_t address);
    int (*op_erase_range)(AdapterInfo*, FlashInfo*, uint32_t address, uint32_t length);
    // Named slots of the driver, null where it has none.
    int (*op_reset)(AdapterInfo*);  // resets the device: 0, or -1 when it never came out of reset
    // Write-protects the range: 0, or -1.
    int (*op_protect)(AdapterInfo*, FlashInfo*, uint32_t address, uint32_t length);
    // Makes the range writable before anything is erased there: 0, or -1
    // with the line that names the protection and the address.
    int (*op_unprotect)(AdapterInfo*, FlashInfo*, uint32_t address, uint32_t length);
};

// op_probe's answer when the flash controller never answered a command: a
// dead interface, not a chip the driver does not know.
constexpr int PROBE_NO_ANSWER = -2;

// op_write's answer when a program command cleared bits it should not
// have: only an erase brings them back, so the erase unit must be written
// again.
constexpr int WRITE_AGAIN = 1;

using RegReadFn = uint32_t (*)(AdapterInfo*, uint32_t offset);
using RegWriteFn = void (*)(AdapterInfo*, uint32_t offset, uint32_t value);

// One adapter found on the PCI bus.
struct AdapterInfo {
    uint32_t domain;         // PCI domain (segment group); 0 on a PC without domains
    uint32_t class_rev;      // config dword 0x08: class, sub-class, interface, revision
    uint32_t header_dword;   // config dword 0x0C; bit 23 marks a multi-function device
    uint16_t vendor_id;
    uint16_t device_id;
    uint8_t bus;
    uint8_t devfn;
    uint8_t rom_version;
    uint8_t rom_subversion;
    uint32_t bar[6];
    uint32_t bar_size[6];
    uint32_t rom_bar;
    uint8_t* work_buffer;
    uint32_t work_buffer_size;
    uint32_t reg_base;
    uint32_t window_page;    // the parallel driver's: the page its window shows now, or PAR_PAGE_NONE
    uint8_t flash_count;
    uint8_t left_alone;      // 1: the user left the adapter to its operating system's driver
    uint8_t interface_down;  // 1: recorded with its flash interface down, as in AHCI mode
    uint8_t silent;          // 1: its flash controller answered no identification command
    uint8_t ahci_mode;       // 1: found while a controller reported AHCI mode, which ends an update
    uint16_t held_index;     // indexed registers: 1 + the offset the index register selects; 0 not known
    FlashInfo* flash[2];
    RegReadFn reg_read;
    RegWriteFn reg_write;
    uint16_t caps;           // what its family and its device can do (families/family.h), from attach_flash_ops
    const FlashOps* driver;  // the driver that serves the flash; ops may wrap it (the "-o" file)
    FlashOps ops;
};

// Where the adapter may have changed its index register itself (its
// interface brought up, a controller that stopped answering, the
// processor's access), the next indexed access writes the index again.
inline void forget_held_index(AdapterInfo* adapter) { adapter->held_index = 0; }
