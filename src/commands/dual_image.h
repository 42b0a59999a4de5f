// Single and dual images on the flash: the data moved when a single image
// becomes a dual one, the production bytes, and the read-out of the flash.
#pragma once

#include <cstdint>

#include "adapters/adapter.h"

// What the adapter held before the update: 0 single, anything else not
// single (a failed read included).
extern int32_t g_CurrentImageType;
// Set once the adapter held an image old enough to need its production
// bytes carried over; kept for the rest of the run.
extern uint8_t g_NeedProdBytes;

// 2 for a dual image (type 1 or 2), 1 otherwise.
int image_copies();

// Each of these runs every copy it has and gives -1 when any of them
// failed (each failure is reported), else 0.
// Saves the areas a dual image would overwrite before anything is written.
int backup_for_dual(AdapterInfo* adapter, FlashInfo* flash);
// Moves the saved and the single-image areas to the places of the new SPI
// header; runs after the first firmware copy is written.
int update_for_dual(AdapterInfo* adapter, FlashInfo* flash);
// The 8 production bytes from their old place to the SPI header's.
int CopyProdBytes(AdapterInfo* adapter, FlashInfo* flash);

// The whole flash into "imag_rb.bin". 0; 1 when the file cannot be made or
// written; -1 when some unit could not be read (the rest is still saved).
int read_out_flash(AdapterInfo* adapter, FlashInfo* flash);
