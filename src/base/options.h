// The option finder and the value reader every command reads its words with.
#pragma once

#include <cstdint>

// Index of the first of `count` words (0 stands for 255; a null entry ends
// the list early) that equals `name` exactly, or -1. Callers pass argv + 1
// and argc - 1, so the option's value is argv[index + 2].
int find_option(int count, char** words, const char* name);

// Two words equal but for the case of their letters A to Z.
bool same_ignoring_case(const char* a, const char* b);

// 1 when the option is one of argv[1..].
int has_argument(int argc, char** argv, const char* name);
// The file named after the option ("-b", "-m") on the command line, or null:
// none, or a word beginning with "-".
const char* file_given(int argc, char** argv, const char* option);

// The word after the option: null when the option is absent, "" when it is
// the last word.
const char* option_word(int argc, char** argv, const char* name);

// What a value reader found.
enum OptionValue : int {
    VALUE_ABSENT = 0,      // the option is not given
    VALUE_READ = 1,        // *value holds the value
    VALUE_UNREADABLE = 2,  // given, but without a value or a digit to read
};

// Values are read as the C library's scanning functions read "%d" and
// "%x", "%X", "%lX": leading blanks skipped, an optional sign, for
// hexadecimal an optional "0x", then as many digits as fit in 32 bits; the
// rest of the word is ignored. *value changes only when a value is read.
OptionValue read_decimal_option(int argc, char** argv, const char* name, int* value);
OptionValue read_hex_option(int argc, char** argv, const char* name, uint32_t* value);

// The commands that erase or write stop on a value they cannot read rather
// than go on with the default: prints "Value of %s cannot be read: %s\n"
// and gives true for VALUE_UNREADABLE.
bool refuse_unreadable(OptionValue found, int argc, char** argv, const char* name);
