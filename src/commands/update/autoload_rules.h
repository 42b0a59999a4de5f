// The autoload rules of the full-image update: warnings before an erase,
// the pre-erase of family 5, the autoload-only pass and the same-version
// skip of family 6. The erases and writes they decide are steps of the
// update's plan.
#pragma once

#include <cstdint>

#include "flash/records.h"
#include "commands/autoload.h"
#include "commands/update/plan.h"
#include "image/image.h"

// Warns that a whole-chip or range erase may take the autoload with it.
void autoload_warnings(AdapterInfo* adapter);

// Family 5: the erase of the AUTOLOAD range (and of the first 32 bytes on
// plain-index devices) before anything is written, and AUTOLOAD moved to
// the end of the update's order so that it is written last.
void autoload_pre_erase(AdapterInfo* adapter, UpdatePlan* plan);

// The writes of AUTOLOAD and BOOT_HDR only. true when the image has an
// AUTOLOAD section: the update of this adapter ends with them.
bool autoload_only(AdapterInfo* adapter, UpdatePlan* plan);

// Family 6: true when the own-address AUTOLOAD section is to be skipped;
// `same` tells that the adapter holds the incoming autoload's version.
bool skip_same_autoload(const SectionEntry& entry, bool same);
