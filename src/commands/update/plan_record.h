// The record a flash keeps on the disk (its .PLN file) while a write is
// under way: the whole plan of a full-image update with one mark per step
// done, or the intent of a write of one range. The next run after a power
// cut finds it and finishes the write, or says what it is for.
#pragma once

#include <cstdint>

#include "flash/records.h"
#include "commands/update/plan.h"

// The identity of the adapter, flash, image and request in the plan, and
// the words of the flash its decisions were read from.
void name_plan(UpdatePlan* plan, const AdapterInfo* adapter, const FlashInfo* flash, bool protect,
               const FlashHeld& held);

// Before the first step, after every check and the question: lifts the
// protection over every step's range, then writes the plan to the flash's
// .PLN file and puts it on the disk (a resumed plan is only carried on).
// 0, or -1 with a message (nothing is erased then).
int save_plan(UpdatePlan* plan, AdapterInfo* adapter, FlashInfo* flash, bool resumed);

// Looks for a kept record before the question of an update. 0: none, or
// one the update writes over whole: [address, address + length) holds its
// range (a whole-chip erase, the loader patch, the "-b" file). 1: the
// plan of this adapter, image and request that was carried out on this
// flash (what its steps done left is there, what its decisions were read
// from holds what it held): loaded into g_UpdatePlan, *done steps of it
// done. -1:
// a record that cannot be finished here, reported with what it is for and
// kept.
int find_kept_plan(AdapterInfo* adapter, FlashInfo* flash, uint32_t* done, uint32_t address, uint32_t length);

// The first step of a write of one range (a file, an erase, autoload data),
// before its question: 0 to go on when the flash keeps no record of an
// interrupted write or the write covers that record's range; -1 with the
// lines that say what the record is for and what to do.
int check_kept(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, uint32_t length);
// After the question: lifts the protection over the range and keeps the
// record of the write's intent (kind, range, the file's CRC-32 `crc` and
// size, the command's words) on the disk until drop_write. 0, or -1 with a
// message (nothing is written then).
int keep_write(AdapterInfo* adapter, FlashInfo* flash, uint8_t kind, uint32_t address, uint32_t length,
               uint32_t crc, uint32_t size);
// The write kept with keep_write ended with result: its record goes when it
// succeeded, or when it failed before its first erase or program.
int drop_write(const AdapterInfo* adapter, const FlashInfo* flash, int result);
// The CRC-32 of the file written, for its record: of the image file's
// first size bytes.
uint32_t file_crc(uint32_t size);
// The CRC-32 and size of the named file (null: none); 0 and 0 when it
// cannot be read.
uint32_t named_file_crc(const char* name, uint32_t* size);

// For "-l": the flash's journal and record, when there are, with what they
// are for and what to do.
void list_kept(AdapterInfo* adapter);

// The word of the flash at `at`; 0 when it cannot be read.
uint32_t flash_word(AdapterInfo* adapter, FlashInfo* flash, uint32_t at);
