// The number an option's word holds.
#pragma once

#include <cstdint>

// The value of text by the scanning rule, in 32-bit two's complement. A
// signed value goes down to -2^31 but only up to 2^31 - 1; the digits end at
// the first that would pass that. false when there is no digit to read.
bool scan_number(const char* text, uint32_t base, bool is_signed, uint32_t* value);
