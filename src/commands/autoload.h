// Autoload handling of the flash command.
#pragma once

#include "flash/records.h"

// The autoload starts the flash with this word; without it the controller
// may not come out of reset.
constexpr uint32_t AUTOLOAD_SIGNATURE = 0xA5A5A5A5;

// Warns when the flash no longer starts with an autoload.
void check_autoload_present(AdapterInfo* adapter, FlashInfo* flash);
