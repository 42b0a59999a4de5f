// The journal of the erase window of a read-modify-write. Before a sector
// whose bytes around the range being written are not all 0xFF is erased,
// its old bytes go to the journal file in the current folder, on the disk;
// once the sector is programmed back and reads back equal, the journal goes.
// A run that finds a journal left by a cut puts the sector back first.
#pragma once

#include <cstdint>

#include "adapters/adapter.h"

constexpr char JOURNAL_NAME[] = "KSFLASH.JNL";

// Saves the sector at base (size bytes, its old contents in old_bytes) for
// this adapter's flash. 0, or -1 with a message when it could not be put on
// the disk, or when a journal of an earlier write is still there: the caller
// then erases nothing.
int journal_save(const AdapterInfo* adapter, const FlashInfo* flash, uint32_t base, const uint8_t* old_bytes,
                 uint32_t size);

// The saved sector is whole again: the journal goes. 0, or -1 with a message.
int journal_clear();

// After discovery: a journal whose CRC holds and whose adapter and flash are
// present is replayed (the sector erased, programmed with its old bytes and
// read back) and removed; any other journal is reported and kept.
void replay_journal();
