// An option's value as the C library's %d and %lX read it. It calls nothing
// of the program: on DOS it runs in the library segment.
#include "base/number.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

int digit_value(char c, uint32_t base) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    return v >= 0 && (uint32_t)v < base ? v : -1;
}

}  // namespace

bool scan_number(const char* text, uint32_t base, bool is_signed, uint32_t* value) {
    if (text == nullptr) return false;
    while (is_blank(*text)) ++text;
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+') ++text;
    if (base == 16 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') && digit_value(text[2], 16) >= 0) text += 2;
    if (digit_value(*text, base) < 0) return false;
    const uint32_t limit = !is_signed ? 0xFFFFFFFFu : negative ? 0x80000000u : 0x7FFFFFFFu;
    uint32_t magnitude = 0;
    for (int d; (d = digit_value(*text, base)) >= 0; ++text) {
        if (magnitude > (limit - (uint32_t)d) / base) break;
        magnitude = magnitude * base + (uint32_t)d;
    }
    *value = negative ? 0u - magnitude : magnitude;
    return true;
}

