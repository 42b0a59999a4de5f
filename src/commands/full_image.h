// The full-image update: a sectioned flash image written section by section.
#pragma once

#include "adapters/adapter.h"
#include "commands/flash_command.h"

// One prepared adapter. FLASH_NEXT_ADAPTER to go on with the next adapter;
// 0, -1 or 2 end the flash command with that result.
int full_image_update(AdapterInfo* adapter, FlashInfo* flash, int index, const FlashOptions& options);
