// The journal of a flash's erase windows. Before an erase unit whose bytes
// around the range being written are not all 0xFF is erased, its old bytes
// and the range go to the flash's journal, on the disk; once the unit is
// programmed back and reads back equal, the journal goes. The next command
// that writes that flash puts a unit a cut left behind back first
// (replay_journal).
#pragma once

#include <cstdint>
#include <cstdio>

#include "flash/kept_files.h"

// Beside the record of a write, the place of the flash's files can take a
// journal of its largest erase unit: a probe file of its own name and kind,
// which no reader takes for a journal or a plan, is written and removed
// again (one a cut left is removed first). 0, or -1 with the message.
int journal_room(const AdapterInfo* adapter, const FlashInfo* flash);

// What a journal keeps of a write: the erase unit, the range of the write
// in it from the unit's start, and the whole write.
struct JournalUnit {
    uint32_t address, size;
    uint32_t first, count;
    uint32_t write_address, write_length;
};

// Saves the unit, its old contents in old_bytes, with the write it belongs
// to and a fingerprint of the flash around it. 0, or -1 with a message
// when it could not be put on the disk, or when a journal of an earlier
// write is still there: the caller erases nothing.
int journal_save(AdapterInfo* adapter, FlashInfo* flash, const JournalUnit& unit, const uint8_t* old_bytes);

// The saved unit is whole again: the journal goes. 0, or -1 with a message.
int journal_clear(const AdapterInfo* adapter, const FlashInfo* flash);

// The first step of a command that writes or erases the flash, after its
// own checks: puts back the flash's journal when it is this flash's and its
// unit still looks as the interrupted write left it: 0, as when there is
// none (or under "-o"). Any other journal is reported, with what it is
// for, and kept; -1 says the command must write nothing: it may hold the
// only copy of its unit. Uses both buffers. While listing ("-l"), a
// journal is only said, with what it holds and whether the next write puts
// it back.
int replay_journal(AdapterInfo* adapter, FlashInfo* flash, bool listing = false);

// The journal file, little-endian: this header, the unit's old bytes, and
// the CRC-32 register from 0xFFFFFFFF over both.
struct JournalHeader {
    char magic[8];  // "KSFJNL03"
    FlashIdentity id;
    uint32_t address, size;    // the erase unit
    uint32_t first, count;     // the range the interrupted write had in it, from the unit's start
    uint32_t write_address, write_length;  // the whole write
    // The fingerprint: the nearest kilobyte below and above the unit that
    // held bytes other than 0xFF, and its CRC (NO_PIECE: none within 16 KiB).
    uint32_t near_at[2], near_crc[2];
};
static_assert(sizeof(JournalHeader) == 60);
constexpr uint32_t NO_PIECE = 0xFFFFFFFF;

// Reads a journal into its header and old bytes (g_WorkBuffer): false when
// it is damaged. For the replay and its fuzz target.
bool read_journal(FILE* file, JournalHeader* header);

// Whether the journal is this flash's (the same adapter, device, chip and
// geometry), and whether its unit still looks as the interrupted write left
// it, so that it may be put back. The unit's old bytes are in g_WorkBuffer.
bool same_flash(const JournalHeader& h, const AdapterInfo* adapter, const FlashInfo* flash);
bool unit_as_left(AdapterInfo* adapter, FlashInfo* flash, const JournalHeader& h);
