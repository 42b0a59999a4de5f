// The write engine and the family-independent algorithms built on it: every
// write to a flash is planned per erase unit, from what is asked and what
// the flash holds, before a command goes out; what lies outside the range
// written is never lost. Read-modify-write, copy and range erase are writes
// of this engine.
#pragma once

#include <cstdint>

#include "flash/records.h"

// Erase and program commands the engine has sent in this run: a write that
// failed before the first one left its range as it was.
extern uint32_t g_FlashChanges;

// Where the bytes of a write come from. bytes() gives bytes [offset, offset
// + length) of the write, length at most IMAGE_BUFFER_SIZE: in buffer (the
// 16 KB image buffer) or in memory of the source's own; null when they
// cannot be had (the source has said why). A write of several ranges at
// once has keeps(): true when [offset, offset + length) holds a byte
// between them, which the write leaves as it is (bytes() gives the flash's
// own byte there).
struct WriteSource {
    const uint8_t* (*bytes)(void* context, uint32_t offset, uint32_t length, uint8_t* buffer);
    void* context;
    bool (*keeps)(void* context, uint32_t offset, uint32_t length);
};

// A source of bytes already in memory, and one of erased bytes.
WriteSource memory_source(const uint8_t* data);
WriteSource erased_source();

enum WritePolicy : uint8_t {
    WRITE_CHANGES,  // erase a unit only when some byte needs a 0 -> 1 bit
    WRITE_ERASE,    // erase every unit the write touches: erase first, always rewrite
};

// What a write prints on its way. Formats take the address of a transfer
// unit; a null one prints nothing. The progress lines of a step (program or
// read back of an erase unit's part of the range) come at most once per
// 4 KiB of flash, and always for its last transfer unit. differs, when
// set, reports a byte that did not read back (k is its place in the unit
// of n bytes at address); otherwise difference_line is printed with the
// byte's address.
struct WriteReport {
    const char* write_line;       // the range's transfer units in an erase unit that was programmed
    const char* verify_line;      // the range's transfer units, once they are known to hold their bytes
    const char* difference_line;
    void (*differs)(uint32_t address, const uint8_t* expected, const uint8_t* found, uint32_t n, uint32_t k);
    const char* unit_line;        // each erase unit once done, with the first address of the range in it
};

struct WriteJob {
    uint32_t address, length;
    WriteSource source;
    WritePolicy policy;
    uint32_t unit;        // erase unit: the chip's sector, its block, or the whole chip (erase only)
    uint32_t first_unit;  // when not 0, the erase unit of the write's start (a header slot's block)
    uint8_t* work;        // holds one erase unit; unused by units an erase-first write covers whole
    const WriteReport* report;
    uint32_t failed_at;   // set on failure: the first address of the write in the failing unit
    bool downwards;       // the units from the last to the first: the start goes in last
    uint32_t erased_end;  // the units below it are erased already, by one larger erase (below)
};

// A job of the chip's own sectors, with the adapter's work buffer.
WriteJob write_job(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, uint32_t length, WriteSource source,
                   WritePolicy policy);

// What one erase unit needs, decided before any command goes out.
struct UnitPlan {
    uint32_t address, size;  // the erase unit
    uint32_t first, count;   // the bytes of the write inside it, from the unit's start
    uint32_t offset;         // where those bytes start in the write
    bool program;            // some byte changes
    bool erase;              // some byte needs a 0 -> 1 bit, or the policy erases
    bool journal;            // the erase destroys kept bytes that are not 0xFF
    bool in_work;            // the work buffer holds the whole unit as it was
    // The unit's first erase: its own (size), a larger one of the chip's
    // list that starts with it, or 0 when such an erase took it already.
    uint32_t first_erase;
};

// Results of the engine. Each failure but an erase's prints its own message.
constexpr int WRITE_ERASE_FAILED = -1;    // also a job that does not fit the chip
constexpr int WRITE_READ_FAILED = -2;
constexpr int WRITE_PROGRAM_FAILED = -3;
constexpr int WRITE_VERIFY_FAILED = -4;   // a byte did not read back
constexpr int WRITE_SOURCE_FAILED = -5;   // the bytes of the write could not be had
constexpr int WRITE_JOURNAL_FAILED = -6;  // the journal could not be kept or removed

// Reads what the plan of the unit holding address needs (the range; the
// whole unit when it must be erased) and decides.
int plan_unit(AdapterInfo* adapter, FlashInfo* flash, WriteJob* job, uint32_t address, UnitPlan* plan);
// The erase layout of a unit the plan erases whole, with no byte the write
// keeps in it: a larger erase of the chip's list takes it with the units
// after it where every smaller unit inside needs its erase anyway (the
// bytes it erases are all written again, as after their own erases) and
// the larger erase's typical time is below that of the smaller erases that
// would cover it otherwise. The largest such erase that starts at the unit
// and lies inside the write is the unit's first erase; otherwise the
// unit's own.
uint32_t lay_out_erase(AdapterInfo* adapter, FlashInfo* flash, WriteJob* job, const UnitPlan& plan);
// Carries the plan out: journal, erase once, program only the bytes that
// change (only non-0xFF ones after an erase), read back, drop the journal.
int carry_out_unit(AdapterInfo* adapter, FlashInfo* flash, WriteJob* job, const UnitPlan& plan);
// Plans and carries out every unit of the job in turn.
int flash_write(AdapterInfo* adapter, FlashInfo* flash, WriteJob* job);
// Makes the job rewrite every unit it touches (erase first, always
// rewrite); with slot_block, a job that starts at the start of a block
// erases that block as its first unit.
void rewrite_units(const FlashInfo* flash, WriteJob* job, bool slot_block);

// op_update for families 1 to 5: 0 or the engine's result (-1 also for a
// work buffer smaller than a sector).
int flash_update(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, const uint8_t* data, uint32_t length,
                 uint8_t* work);
// op_update of the families that rewrite every unit a write touches.
int flash_update_blocks(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, const uint8_t* data,
                        uint32_t length, uint8_t* work);
int flash_copy(AdapterInfo* adapter, FlashInfo* flash, uint32_t source, uint32_t destination, uint32_t length);
// The flash's own bytes from address on, as a source.
struct FlashSource {
    AdapterInfo* adapter;
    FlashInfo* flash;
    uint32_t address;
};
WriteSource flash_source(FlashSource* from);
// Whether [address, address + length) of the flash holds the source's
// bytes: what a finished step of a write left there. Uses the image buffer
// and the adapter's work buffer.
bool flash_holds_source(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, uint32_t length,
                        const WriteSource& source);
// Makes [address, address + length) writable by the chip's own means
// before anything is erased there; the chip's close puts back what its
// part keeps over a power-down. 0, or -1 with the line that names the
// protection and the address.
int lift_protection(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, uint32_t length);
// Sets the part of the range inside the chip to 0xFF: erase_flash with the
// chip's sectors, erasing only what is not erased yet.
int flash_erase_range(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, uint32_t length);
// Sets [address, address + length) to 0xFF in erase units of unit bytes,
// keeping every other byte, and prints "Erase at %8.8lX\n" for each unit
// done. 0 or the engine's result; a byte that does not read back erased
// prints "Erase verify failed at %5.5lX\n".
int erase_flash(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, uint32_t length, WritePolicy policy,
                uint32_t unit);

// Erases the whole chip, every unit of it once: with the chip erase of its
// list where it has one, else sector by sector (the parallel chips have no
// chip-erase command). As erase_flash.
int erase_whole_chip_range(AdapterInfo* adapter, FlashInfo* flash);
