// The option finder every command reads its words with.
#pragma once

// Index of the first of `count` words (0 stands for 255; a null entry ends
// the list early) that equals `name` exactly, or -1. Callers pass argv + 1
// and argc - 1, so the option's value is argv[index + 2].
int find_option(int count, char** words, const char* name);
