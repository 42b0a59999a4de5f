// The adapter and flash information blocks of "-l" and the commands.
#pragma once

#include "flash/records.h"

// The adapter block, with the adapter's PCI location as lspci names it
// ("02:00.0"), then with with_flashes one flash block per attached flash,
// numbered from 0. Returns 1.
int print_adapter_info(const AdapterInfo* adapter, int index, int with_flashes);
// One flash block. Returns 0.
int print_flash_info(const FlashInfo* flash, int index);
