#include "base/options.h"

#include <cstring>

#include "base/number.h"
#include "base/output.h"

namespace {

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

const char* file_given(int argc, char** argv, const char* option) {
    const int at = argv != nullptr ? find_option(argc - 1, argv + 1, option) : -1;
    if (at < 0 || at + 2 >= argc || argv[at + 2] == nullptr || argv[at + 2][0] == '-') return nullptr;
    return argv[at + 2];
}
