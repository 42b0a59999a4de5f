// Single and dual images on the flash: the data moved when a single image
// becomes a dual one, the production bytes, and the read-out of the flash.
#pragma once

#include <cstdint>

#include "flash/records.h"
#include "commands/update/plan.h"

// 2 for a dual image (type 1 or 2), 1 otherwise.
int image_copies();

// The steps of the conversion the plan makes (its `conversion`).
// Saves the areas a dual image would overwrite before anything is written.
void backup_for_dual(UpdatePlan* plan);
// Moves the saved and the single-image areas to the places of the new SPI
// header; follows the first firmware copy.
void update_for_dual(UpdatePlan* plan);
// The 8 production bytes from their old place to the SPI header's.
void CopyProdBytes(UpdatePlan* plan);

// The whole flash into "imag_rb.bin". 0; 1 when the file cannot be made or
// written; -1 when some unit could not be read (the rest is still saved).
int read_out_flash(AdapterInfo* adapter, FlashInfo* flash);
