/*
 * Lookup and parsing are kept apart: an exact, case-sensitive search finds the option, and one
 * scanner turns the word after it into a 32-bit value for both readers. The readers pass on three
 * outcomes, so a caller can keep its default for a missing option yet stop on an unreadable one
 * through refuse_unreadable. The caller's variable is left alone unless a value was read.
 */
#include "base/options.h"

#include <cstring>

#include "base/output.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

int digit_value(char c, uint32_t base) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    return v >= 0 && (uint32_t)v < base ? v : -1;
}

// The value of text by the scanning rule, in 32-bit two's complement. A
// signed value goes down to -2^31 but only up to 2^31 - 1; the digits end at
// the first that would pass that. false when there is no digit to read.
bool scan_number(const char* text, uint32_t base, bool is_signed, uint32_t* value) {
    if (text == nullptr) return false;
    while (is_blank(*text)) ++text;
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+') ++text;
    // The prefix is skipped only when a hex digit follows it; for "0xg" the scan stays on the "0"
    // and reads 0.
    if (base == 16 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') && digit_value(text[2], 16) >= 0) text += 2;
    if (digit_value(*text, base) < 0) return false;
    const uint32_t limit = !is_signed ? 0xFFFFFFFFu : negative ? 0x80000000u : 0x7FFFFFFFu;
    uint32_t magnitude = 0;
    for (int d; (d = digit_value(*text, base)) >= 0; ++text) {
        // Testing before multiplying keeps magnitude from wrapping. Signed decimal 2147483648: at
        // 214748364 the next digit 8 allows only (2147483647 - 8) / 10 = 214748363, so the scan
        // stops and yields 214748364.
        if (magnitude > (limit - (uint32_t)d) / base) break;
        magnitude = magnitude * base + (uint32_t)d;
    }
    *value = negative ? 0u - magnitude : magnitude;
    return true;
}

OptionValue read_option(int argc, char** argv, const char* name, uint32_t base, bool is_signed, uint32_t* value) {
    const char* word = option_word(argc, argv, name);
    if (word == nullptr) return VALUE_ABSENT;
    return scan_number(word, base, is_signed, value) ? VALUE_READ : VALUE_UNREADABLE;
}

}  // namespace

int find_option(int count, char** words, const char* name) {
    if (count == 0) count = 255;
    for (int i = 0; i < count && words[i] != nullptr; ++i) {
        if (strcmp(words[i], name) == 0) return i;
    }
    return -1;
}

bool same_ignoring_case(const char* a, const char* b) {
    for (;; ++a, ++b) {
        char x = (*a >= 'A' && *a <= 'Z') ? (char)(*a - 'A' + 'a') : *a;
        char y = (*b >= 'A' && *b <= 'Z') ? (char)(*b - 'A' + 'a') : *b;
        if (x != y) return false;
        if (x == '\0') return true;
    }
}

int has_argument(int argc, char** argv, const char* name) {
    return argc >= 2 && find_option(argc - 1, argv + 1, name) >= 0;
}

const char* option_word(int argc, char** argv, const char* name) {
    // Without this guard an argc of 1 would hand find_option a count of 0, which it takes as 255.
    if (argc < 2) return nullptr;
    int i = find_option(argc - 1, argv + 1, name);
    if (i < 0) return nullptr;
    return i + 2 < argc && argv[i + 2] != nullptr ? argv[i + 2] : "";
}

OptionValue read_decimal_option(int argc, char** argv, const char* name, int* value) {
    uint32_t bits = 0;
    OptionValue found = read_option(argc, argv, name, 10, true, &bits);
    // The signed result arrives as two's complement bits: -5 is 0xFFFFFFFB here, and the cast
    // restores it.
    if (found == VALUE_READ) *value = (int)bits;
    return found;
}

OptionValue read_hex_option(int argc, char** argv, const char* name, uint32_t* value) {
    return read_option(argc, argv, name, 16, false, value);
}

bool refuse_unreadable(OptionValue found, int argc, char** argv, const char* name) {
    if (found != VALUE_UNREADABLE) return false;
    print("Value of %s cannot be read: %s\n", name, option_word(argc, argv, name));
    return true;
}
