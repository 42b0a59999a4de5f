#include "commands/single_file.h"

int single_file_write(AdapterInfo*, FlashInfo*, int, const FlashOptions&) { return FLASH_NEXT_ADAPTER; }

int loader_patch_write(AdapterInfo*, FlashInfo*) { return 0; }
