// The shared option finder and the letter rule of the flash command.
#pragma once

// Index of the first of `count` words (0 stands for 255; a null entry ends
// the list early) that equals `name` exactly, or -1. Callers pass argv + 1
// and argc - 1, so the option's value is argv[index + 2].
int find_option(int count, char** words, const char* name);

// Takes the image file name from argv[1] and turns the second character of
// every option word into mode flags.
int parse_mode_letters(int argc, char** argv);
