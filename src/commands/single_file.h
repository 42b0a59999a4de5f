// Writes of one file unchanged into the flash: the single-file write of the
// flash command and the loader patch of the full-image update.
#pragma once

#include "flash/records.h"
#include "commands/flash_options.h"

// The image file at the "-off" offset, after erasing its range (or the whole
// chip with w). FLASH_NEXT_ADAPTER, FLASH_ADAPTER_FAILED or
// FLASH_ADAPTER_DECLINED, or -1 to end the flash command.
int single_file_write(AdapterInfo* adapter, FlashInfo* flash, int index, const FlashOptions& options);

constexpr uint32_t LOADER_PATCH_ADDRESS = 0x82000;

// The "-m" file in g_FlashOptions' argument vector, or null when the word
// after "-m" is missing or an option.
const char* loader_patch_given();

// The "-m" file at the loader patch address. Always ends the flash command:
// 0 or -1.
int loader_patch_write(AdapterInfo* adapter, FlashInfo* flash);
