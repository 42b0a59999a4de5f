// The files a write keeps for one flash. Each flash has its own, named by
// its adapter's PCI location and chip select, "KS020000.JNL" for bus 2,
// device 0, function 0, chip select 0 (an 8.3 name; "KS1-020000.JNL" in PCI
// domain 1, which DOS has not), in one place per machine (state_folder):
// the journal (.JNL), the plan or intent record of the write in progress
// (.PLN) and the room probe (.TMP). Where that place cannot take a file (a
// read-only medium), they go to the current folder, where they are looked
// for next. A file is on the disk whole or not at all (write_kept).
#pragma once

#include <cstdint>
#include <cstdio>

#include "flash/records.h"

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

// The path of the flash's file with the extension in the place its files
// go to now.
void kept_name(char (&path)[KEPT_PATH_SIZE], const AdapterInfo* adapter, const FlashInfo* flash,
               const char* extension);
// Creates the flash's file with the extension, which nothing holds, in
// the machine's place, or in the current folder where that place cannot
// take it; the flash's other files go to the same place from then on.
// Null when neither can.
FILE* create_kept(char (&path)[KEPT_PATH_SIZE], const AdapterInfo* adapter, const FlashInfo* flash,
                  const char* extension);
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
