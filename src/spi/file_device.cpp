// Placeholder bodies until the file device lands: every call fails.
#include "spi/file_device.h"

int file_probe(AdapterInfo*, FlashInfo*) { return -1; }
int file_close(AdapterInfo*, FlashInfo*) { return 0; }
int file_read(AdapterInfo*, FlashInfo*, uint32_t, uint8_t*, uint32_t) { return -1; }
int file_write(AdapterInfo*, FlashInfo*, uint32_t, const uint8_t*, uint32_t) { return -1; }
