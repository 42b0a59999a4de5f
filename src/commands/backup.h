// "-bkup": copies the option ROM at the start of an adapter's flash, or any
// range of it ("-raw"), into a file.
#pragma once

#include <cstdint>

// Always 0: every refusal prints its reason and the run ends there.
int backup_command(int argc, char** argv);

// Option readers of the backup, erase and autoload commands. Each looks the
// option up among argv[1..] and reads the word after it; an absent option or
// a value that cannot be read gives 0 and leaves *value alone.
int read_decimal_option(int argc, char** argv, const char* name, int* value);         // "%d"
int read_hex_option(int argc, char** argv, const char* name, unsigned long* value);  // "%lX"
int read_device_option(int argc, char** argv, const char* name, uint32_t* value);    // "%x"
int has_argument(int argc, char** argv, const char* name);

// Adapters with this device identifier (all for 0). A value wider than 16
// bits names no device, so it matches none.
int count_matching_adapters(uint32_t device_id);
