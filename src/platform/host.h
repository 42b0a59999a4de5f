// What the operating system tells the program beside its files: whether
// the console is a terminal, and the time.
#pragma once

#include <cstdint>

// Standard output is a terminal; on DOS, a character device.
bool stdout_is_terminal();

// Milliseconds of a clock that wraps once a day (DOS has the time of day).
uint32_t clock_ms();
