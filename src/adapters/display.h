// The adapter and flash information blocks of "-l" and the commands.
#pragma once

#include "adapters/adapter.h"

// The location line of the listing: the adapter's PCI location as lspci
// and the kernel name it, "bb:dd.f" in hexadecimal (bus, device, function).
void print_location(const AdapterInfo* adapter);

// The adapter block, then with with_flashes (the listing of "-l") its
// location line and one flash block per attached flash, numbered from 0.
// Returns 1.
int print_adapter_info(const AdapterInfo* adapter, int index, int with_flashes);
// One flash block. Returns 0.
int print_flash_info(const FlashInfo* flash, int index);
