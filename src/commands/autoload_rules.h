// The autoload rules of the full-image update: warnings before an erase,
// the pre-erase of family 5, the autoload-only pass and the same-version
// skip of family 6.
#pragma once

#include <cstdint>

#include "adapters/adapter.h"
#include "commands/autoload.h"
#include "image/image.h"

// A section name as text: the 16 bytes of the entry, ended even when the
// file left no NUL in them.
struct SectionName {
    char text[sizeof(SectionEntry::name) + 1];
};
inline SectionName section_name(const SectionEntry& entry) {
    SectionName n{};
    for (size_t i = 0; i < sizeof entry.name && entry.name[i] != '\0'; ++i) n.text[i] = entry.name[i];
    return n;
}

// Writes autoload data through the engine; its result.
int16_t write_autoload(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, uint32_t file_offset, uint32_t length,
                       uint16_t flags);

// Warns that a whole-chip or range erase may take the autoload with it.
void autoload_warnings(AdapterInfo* adapter);

// Family 5: erases the AUTOLOAD range (and the first 32 bytes on
// plain-index devices) before anything is written, and moves AUTOLOAD to
// the end of the section table so that it is written last. 0 or -1.
int autoload_pre_erase(AdapterInfo* adapter, FlashInfo* flash);

enum class AutoloadOnly {
    not_found,  // the update goes on
    written,    // the update of this adapter ends
    failed,     // found, but a write failed: the update ends and the run fails
};

// Writes AUTOLOAD and BOOT_HDR only.
AutoloadOnly autoload_only(AdapterInfo* adapter, FlashInfo* flash, uint16_t flags);

// Family 6: true when the own-address AUTOLOAD section is to be skipped.
bool skip_same_autoload(AdapterInfo* adapter, const SectionEntry& entry);
