// The small helpers of start-up: names, the argument vector, the host test
// and the letter rule.
#pragma once

#include <cstdint>

const char* base_name(const char* path);
void remove_argument(int* argc, char** argv, int position);
int env_matches(const char* name, const char* value);
uint32_t letters_to_mask(uint32_t initial, char kind, const char* text);
uint32_t letter_to_mask(uint32_t initial, char kind, char letter);
