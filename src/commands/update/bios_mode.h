// BIOS mode of the full-image update and the checks of option ROM sections.
#pragma once

#include <cstdint>

#include "flash/records.h"

struct SectionEntry;

constexpr uint32_t BIOS_SLOT_SIZE = 0x8000;

// 0 when an option ROM starts at the address; 1 when not or unreadable.
int bios_present_at(AdapterInfo* adapter, FlashInfo* flash, uint32_t address);

// bios_mode without a BIOS file: the update goes on, writing only the
// option ROM sections.
constexpr int BIOS_BACK_TO_UPDATE = 1;

// The BIOS file named after "-b", or null: none, or a word beginning with "-".
const char* bios_file_given(int argc, char** argv);
// Where BIOS mode writes the "-b" file.
uint32_t bios_file_address();

// Erases BIOS slots (with e) or writes the "-b" file; 0 or -1 then end the
// flash command. BIOS_BACK_TO_UPDATE when there is no file to write.
int bios_mode(AdapterInfo* adapter, FlashInfo* flash, uint16_t flags, int argc, char** argv);

// BIOS mode: true when the own-address section is an option ROM the user
// wants written.
bool select_bios_section(const SectionEntry& entry);

// true when the option ROM section may be written to this adapter, by the
// identifier in its header.
bool check_bios_header(AdapterInfo* adapter, const SectionEntry& entry);
