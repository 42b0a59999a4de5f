// The shared option finder and the letter rule of the flash command.
#pragma once

#include <cstdint>

// Index of the first of `count` words (0 stands for 255; a null entry ends
// the list early) that equals `name` exactly, or -1. Callers pass argv + 1
// and argc - 1, so the option's value is argv[index + 2].
int find_option(int count, char** words, const char* name);

// Takes the image file name from argv[1] and turns the second character of
// every option word into mode flags.
int parse_mode_letters(int argc, char** argv);

// Takes the first occurrence of an option word off the arguments; 1 when it
// was there.
int take_option(int* argc, char** argv, const char* name);

// The size of "-o": "512K", "2M" or an integer with automatic base. The
// value is kept upper-cased in g_ScratchText.
uint32_t parse_output_size(const char* value);
