// The letter rule of the flash command and the options of main.
#pragma once

#include <cstdint>

// Takes the image file name from argv[1] and turns the second character of
// every option word into mode flags.
int parse_mode_letters(int argc, char** argv);

// The first word of argv[1..] that no command would read (not the image
// name, an option word, a word of the letter rule, an option's value or the
// autoload commands' word and file), or 0 when there is none: a mistyped
// option would otherwise leave its command running without it.
int unread_word(int argc, char** argv);

// Takes the first occurrence of an option word off the arguments; 1 when it
// was there.
int take_option(int* argc, char** argv, const char* name);

// The size of "-o": "512K", "2M" or an integer with automatic base, below
// 2 GiB. The value is kept upper-cased in g_ScratchText. false when it is
// too large.
constexpr unsigned long OUTPUT_SIZE_LIMIT = 0x7FFFFFFF;
bool parse_output_size(const char* value, uint32_t* size);
