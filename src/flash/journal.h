// The files a write keeps for one flash, and the journal of its erase
// windows. Before an erase unit whose bytes around the range being written
// are not all 0xFF is erased, its old bytes and the range go to the
// flash's journal, on the disk; once the unit is programmed back and reads
// back equal, the journal goes. The next command that writes that flash
// puts a unit a cut left behind back first.
//
// Each flash has its own files, named by its adapter's PCI location and
// chip select, "KS020000.JNL" for bus 2, device 0, function 0, chip select
// 0 (an 8.3 name; "KS1-020000.JNL" in PCI domain 1, which DOS has not), in
// one place per machine (state_folder): the journal (.JNL), the plan or
// intent record of the write in progress (.PLN) and the room probe (.TMP).
// Where that place cannot take a file (a read-only medium), they go to the
// current folder, where they are looked for next.
#pragma once

#include <cstdint>
#include <cstdio>

#include "flash/records.h"
#include "flash/engine.h"

constexpr uint32_t KEPT_PATH_SIZE = 128;

// The path of the flash's file with the extension ("JNL", "PLN"): the
// file there when there is one, in the machine's place or else the current
// folder; otherwise where the run writes it. Its kind is the result.
int kept_path(char (&path)[KEPT_PATH_SIZE], const AdapterInfo* adapter, const FlashInfo* flash,
              const char* extension);

// "Journal %s %s; it is kept\n". -1.
int journal_kept(const char* path, const char* why);
// A kept file that cannot be read: why, and how to give it up. -1.
int unreadable(const char* path, const char* why);
// A file of the program's own name that is a link, a folder or a device:
// reported, never written through. -1.
int refuse_own_name(const char* path, int kind);
// The end of the line about a kept file that cannot be used.
void give_up_line(const char* path);
// Opens the flash's file with the extension for reading: the file, or null
// with *found 0 (there is none) or -1 (a link, no file, unreadable:
// reported).
FILE* open_kept(char (&path)[KEPT_PATH_SIZE], const AdapterInfo* adapter, const FlashInfo* flash,
                const char* extension, int* found);
// Writes the new file of the program's own at path that create_own_file
// gave (or null): head, body and the 4 bytes of crc, put on the disk. The
// file, still open when keep, or null after a failure (the half file
// removed, reported).
FILE* write_kept(FILE* file, const char* path, const void* head, uint32_t head_size, const void* body,
                 uint32_t body_size, uint32_t crc, bool keep);
// Removes the flash's file with the extension and puts the removal on the
// disk. 0, or -1 with a message.
int remove_kept(const AdapterInfo* adapter, const FlashInfo* flash, const char* extension);

// Creates the flash's file with the extension, which nothing holds, in
// the machine's place, or in the current folder where that place cannot
// take it; the flash's other files go to the same place from then on.
// Null when neither can.
FILE* create_kept(char (&path)[KEPT_PATH_SIZE], const AdapterInfo* adapter, const FlashInfo* flash,
                  const char* extension);
// Beside the record of a write, the place of the flash's files can take a
// journal of its largest erase unit: a probe file of its own name and kind,
// which no reader takes for a journal or a plan, is written and removed
// again (one a cut left is removed first). 0, or -1 with the message.
int journal_room(const AdapterInfo* adapter, const FlashInfo* flash);

// Saves the unit of the plan, its old contents in the job's work buffer,
// with the write it belongs to and a fingerprint of the flash around it.
// 0, or -1 with a message when it could not be put on the disk, or when a
// journal of an earlier write is still there: the caller erases nothing.
int journal_save(AdapterInfo* adapter, FlashInfo* flash, const WriteJob& job, const UnitPlan& plan);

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

// Where a flash is, for the lines about its files: " of 02:00.0".
void print_location(const AdapterInfo* adapter);

// Which flash a kept file is for: its adapter's place and device, and the
// chip. Equal identities are the same flash.
struct FlashIdentity {
    uint8_t bus, devfn;
    uint16_t device_id;
    uint32_t flash_id;
    uint8_t chip_select, unused[3];
};
FlashIdentity identity_of(const AdapterInfo* adapter, const FlashInfo* flash);
bool is_flash(const FlashIdentity& id, const AdapterInfo* adapter, const FlashInfo* flash);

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
