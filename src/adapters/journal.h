// The journal of an erase window. Before an erase unit whose bytes around
// the range being written are not all 0xFF is erased, its old bytes and the
// range go to the journal file in the current folder, on the disk; once
// the unit is programmed back and reads back equal, the journal goes. The
// next command that writes puts a unit a cut left behind back first.
#pragma once

#include <cstdint>
#include <cstdio>

#include "adapters/adapter.h"
#include "adapters/update.h"

constexpr char JOURNAL_NAME[] = "KSFLASH.JNL";

// Saves the unit of the plan, its old contents in old_bytes, for this
// adapter's flash. 0, or -1 with a message when it could not be put on the
// disk, or when a journal of an earlier write is still there: the caller
// then erases nothing.
int journal_save(const AdapterInfo* adapter, const FlashInfo* flash, const UnitPlan& plan,
                 const uint8_t* old_bytes);

// The saved unit is whole again: the journal goes. 0, or -1 with a message.
int journal_clear();

// Before a write of many steps: a journal of the flash's largest erase unit
// can be put on the disk (it is written and removed again). 0, or -1 with
// the message of a journal that could not be written.
int journal_room(const AdapterInfo* adapter, const FlashInfo* flash);

// The first step of a command that writes or erases, after discovery. A
// journal whose unit still looks as the interrupted write left it (every
// byte around its range the journal's, or on its way there from 0xFF) is
// put back and removed: 0, as when there is none. Any other journal is
// reported and kept, and -1 says the command must write nothing: the
// journal may hold the only copy of its unit.
int replay_journal();

// Reports that the journal file `name` is kept and why. -1.
int journal_kept(const char* name, const char* why);

// Reads a journal into its header fields and old bytes (g_WorkBuffer):
// false when it is damaged. For the replay and its fuzz target.
struct JournalHeader {
    uint8_t bus;
    uint8_t devfn;
    uint16_t device_id;
    uint8_t chip_select;
    uint32_t flash_id;
    uint32_t address, size;   // the erase unit
    uint32_t first, count;    // the range the interrupted write had in it
};
bool read_journal(FILE* file, JournalHeader* header);
