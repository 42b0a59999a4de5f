#include "commands/flash_command.h"

uint16_t g_ForcedDeviceId;
FlashOptions g_FlashOptions;

int16_t flash_command(int, char**) { return -1; }
