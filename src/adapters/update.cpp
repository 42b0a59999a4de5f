// Placeholder bodies until the update algorithms land: every call fails, so
// nothing is ever reported as written.
#include "adapters/update.h"

int flash_update(AdapterInfo*, FlashInfo*, uint32_t, const uint8_t*, uint32_t, uint8_t*) { return -1; }
int flash_update_blocks(AdapterInfo*, FlashInfo*, uint32_t, const uint8_t*, uint32_t, uint8_t*) { return -1; }
int flash_copy(AdapterInfo*, FlashInfo*, uint32_t, uint32_t, uint32_t) { return -1; }
int flash_erase_range(AdapterInfo*, FlashInfo*, uint32_t, uint32_t) { return -1; }
