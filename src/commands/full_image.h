// The full-image update: a sectioned flash image written section by section.
#pragma once

#include <cstdint>

#include "adapters/adapter.h"
#include "commands/flash_command.h"
#include "image/image.h"

// The header-relative entries of a single image, as its rebuilt header
// lists them: file_offset is the place in the rebuilt image.
extern SectionEntry g_KeptSections[MAX_SECTIONS];

// One prepared adapter. FLASH_NEXT_ADAPTER to go on with the next adapter;
// 0, -1 or 2 end the flash command with that result.
int full_image_update(AdapterInfo* adapter, FlashInfo* flash, int index, const FlashOptions& options);

// Assembles in g_ImageBuffer the header of a single image without its
// own-address sections, fills g_KeptSections and gives the header length.
uint32_t rebuild_single_header();
