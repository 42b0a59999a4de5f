// The parallel flash driver. Not brought up yet: every operation refuses,
// so a family-3 adapter is listed without a flash.
#include "parallel/parallel.h"

int par_probe(AdapterInfo*, FlashInfo*) { return -1; }
int par_close(AdapterInfo*, FlashInfo*) { return -1; }
int par_write(AdapterInfo*, FlashInfo*, uint32_t, const uint8_t*, uint32_t) { return -1; }
int par_erase_sector(AdapterInfo*, FlashInfo*, uint32_t) { return -1; }
int par_control(AdapterInfo*, FlashInfo*, uint16_t, void*) { return -1; }
