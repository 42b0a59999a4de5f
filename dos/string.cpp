// The string and memory functions. Plain loops: the compiler's own string
// instructions would address with 16-bit registers in this code.
#include <stddef.h>
#include <stdint.h>

extern "C" {

void* memcpy(void* to, const void* from, size_t n) {
    uint8_t* d = static_cast<uint8_t*>(to);
    const uint8_t* s = static_cast<const uint8_t*>(from);
    // Whole words while both are aligned alike: the work buffer moves in
    // 16 KB pieces.
    if (((reinterpret_cast<uintptr_t>(d) ^ reinterpret_cast<uintptr_t>(s)) & 3) == 0) {
        // Both pointers share their low two bits here, so aligning d aligns s too: with both
        // ending in 1, three bytes go first.
        while (n > 0 && (reinterpret_cast<uintptr_t>(d) & 3) != 0) {
            *d++ = *s++;
            --n;
        }
        // Pointers aligned alike differ by a multiple of 4, so even when memmove passes an overlap
        // with to below from, no word is overwritten before it is read.
        for (; n >= 4; n -= 4, d += 4, s += 4) *reinterpret_cast<uint32_t*>(d) = *reinterpret_cast<const uint32_t*>(s);
    }
    while (n-- > 0) *d++ = *s++;
    return to;
}

void* memmove(void* to, const void* from, size_t n) {
    uint8_t* d = static_cast<uint8_t*>(to);
    const uint8_t* s = static_cast<const uint8_t*>(from);
    // A forward copy is right unless to starts inside the source. With s = 100, d = 104 and n = 8,
    // the loop below writes 111 first, so 104 to 107 are read before they are overwritten.
    if (d <= s || d >= s + n) return memcpy(to, from, n);
    while (n-- > 0) d[n] = s[n];
    return to;
}

void* memset(void* to, int value, size_t n) {
    uint8_t* d = static_cast<uint8_t*>(to);
    uint8_t byte = static_cast<uint8_t>(value);
    while (n > 0 && (reinterpret_cast<uintptr_t>(d) & 3) != 0) {
        *d++ = byte;
        --n;
    }
    // Repeats the byte in all four places: 0xAB gives 0xABABABAB.
    uint32_t word = byte * 0x01010101u;
    for (; n >= 4; n -= 4, d += 4) *reinterpret_cast<uint32_t*>(d) = word;
    while (n-- > 0) *d++ = byte;
    return to;
}

int memcmp(const void* a, const void* b, size_t n) {
    const uint8_t* x = static_cast<const uint8_t*>(a);
    const uint8_t* y = static_cast<const uint8_t*>(b);
    for (; n > 0; --n, ++x, ++y) {
        if (*x != *y) return *x < *y ? -1 : 1;
    }
    return 0;
}

size_t strlen(const char* s) {
    size_t n = 0;
    while (s[n] != 0) ++n;
    return n;
}

int strncmp(const char* a, const char* b, size_t n) {
    for (; n > 0; --n, ++a, ++b) {
        // Compared unsigned, so 0x80 ranks above 0x7F even where char is signed.
        uint8_t x = static_cast<uint8_t>(*a), y = static_cast<uint8_t>(*b);
        if (x != y) return x < y ? -1 : 1;
        // Both strings end here; going on would read past their terminators.
        if (x == 0) break;
    }
    return 0;
}

int strcmp(const char* a, const char* b) { return strncmp(a, b, ~static_cast<size_t>(0)); }

char* strcpy(char* to, const char* from) {
    char* d = to;
    while ((*d++ = *from++) != 0) {
    }
    return to;
}

char* strchr(const char* s, int c) {
    for (;; ++s) {
        // Tested before the end check, so a c of 0 finds the terminator.
        if (*s == static_cast<char>(c)) return const_cast<char*>(s);
        if (*s == 0) return nullptr;
    }
}

char* strrchr(const char* s, int c) {
    const char* found = nullptr;
    for (;; ++s) {
        if (*s == static_cast<char>(c)) found = s;
        if (*s == 0) return const_cast<char*>(found);
    }
}

char* strstr(const char* text, const char* part) {
    size_t n = strlen(part);
    for (; *text != 0; ++text) {
        if (strncmp(text, part, n) == 0) return const_cast<char*>(text);
    }
    // Only an empty text gets here with an empty part; otherwise the first pass has already
    // matched.
    return n == 0 ? const_cast<char*>(text) : nullptr;
}

}  // extern "C"
