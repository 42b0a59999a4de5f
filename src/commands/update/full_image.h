// The full-image update: a sectioned flash image written section by section.
#pragma once

#include <cstdint>

#include "flash/records.h"
#include "commands/flash_options.h"
#include "commands/update/plan.h"

// One prepared adapter. FLASH_NEXT_ADAPTER to go on with the next adapter;
// 0, -1 or 2 end the flash command with that result.
int full_image_update(AdapterInfo* adapter, FlashInfo* flash, int index, const FlashOptions& options);

// The plan of this adapter's update from the checked image, the request and
// what the flash holds: the autoload, BIOS, single/dual and production-byte
// rules, with the markers (the boot header, the rebuilt header) written
// after the other sections. With `asking`, BIOS mode asks its questions;
// without, every option ROM section counts as wanted and nothing is
// printed.
void plan_full_image(AdapterInfo* adapter, FlashInfo* flash, const FlashHeld& held, bool asking, UpdatePlan* plan);

// The image's checks against this flash before anything is asked or
// written: every place the plan of it on this flash would write, with the
// image version the flash holds (0 none). 0, or -1 with one line naming
// the field.
int check_image_layout(AdapterInfo* adapter, FlashInfo* flash, uint32_t version);
