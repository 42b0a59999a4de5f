// "-eget autoload FILE" saves the autoload data at the start of an adapter's
// flash to a file; "-eset autoload FILE" writes a file there and reads it
// back for comparison.
#pragma once

#include <cstdint>

// -1 without "-eget" or "-eset" among the arguments; RESULT_USAGE when the
// word after it is not "autoload"; else the result of autoload_get_set.
int autoload_command(int argc, char** argv);
// The body of both commands: RESULT_DONE when the file or the flash holds
// the data, else RESULT_FAILED (RESULT_USAGE without "-did") after its
// message; -1 when the word after "-eget" or "-eset" is not "autoload".
int autoload_get_set(int argc, char** argv, uint32_t address);
// Writes g_ImageFile.size bytes of g_ImageBuffer to the file named by the
// third argument: RESULT_DONE or RESULT_FAILED.
int save_autoload_file(int argc, char** argv);
// Reads the file named by the third argument into buffer (16 KB) and sets
// g_ImageFile.size; a missing or oversized file ends the program.
void load_autoload_file(int argc, char** argv, uint8_t* buffer);
