// "-bkup": copies the option ROM at the start of an adapter's flash, or any
// range of it ("-raw"), into a file.
#pragma once

#include <cstdint>

#include "flash/records.h"

// RESULT_DONE when the file holds the whole range; RESULT_FAILED after a
// refusal or a failed read or write, each with its message. The run ends
// with the result either way.
int backup_command(int argc, char** argv);

// Adapters with this device identifier (all for 0). A value wider than 16
// bits names no device, so it matches none.
int count_matching_adapters(uint32_t device_id);

// The one adapter the backup and erase commands work on, or null after the
// refusal's message: no adapter with the identifier, more than one
// (more_than_one is that command's message), or an index that names none.
AdapterInfo* single_adapter(uint32_t device_id, int adapter_index, const char* more_than_one);

// The answer of a command whose adapter has no flash record to work on:
// RESULT_DECLINED for one the user left to its driver, otherwise
// RESULT_FAILED after "No related flash info!!".
int no_related_flash(const AdapterInfo* adapter);
