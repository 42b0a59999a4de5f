// KSFLASH.EXE's formatter, scanner and strtoul, held against the host's C
// library for every conversion and width the program uses, and a few more.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dos/format.h"

namespace {

// Runs the same arguments through rt_format, rt_scan and rt_strtoul and through the host's
// vsnprintf, sscanf and strtoul, and expects equal results. Formatted characters arrive one at a
// time through put, which gathers them in a StringSink; scanned ones come from next and return
// through back, over a ScanSourceOfText. In both structs base comes first, because the callbacks
// get a pointer to base and cast it to the enclosing struct.
struct StringSink {
    FormatSink base;
    std::string text;
};

void put(FormatSink* sink, char c) { reinterpret_cast<StringSink*>(sink)->text += c; }

std::string ours(int* count, const char* format, ...) {
    StringSink sink{{&put}, ""};
    va_list args;
    va_start(args, format);
    *count = rt_format(&sink.base, format, args);
    va_end(args);
    return sink.text;
}

// The length is vsnprintf's return value, not strlen, so a zero byte would be kept. It is the
// untruncated length, so a case must format to fewer than 512 characters.
std::string theirs(int* count, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    *count = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return std::string(text, static_cast<size_t>(*count));
}

// Both sides with the same arguments; the message names the case.
#define EXPECT_SAME_TEXT(format, ...)                                                   \
    do {                                                                               \
        int n_ours = 0, n_theirs = 0;                                                  \
        std::string a = ours(&n_ours, format, __VA_ARGS__);                            \
        std::string b = theirs(&n_theirs, format, __VA_ARGS__);                        \
        EXPECT_EQ(a, b) << "format \"" << format << "\" with " << #__VA_ARGS__;        \
        EXPECT_EQ(n_ours, n_theirs) << "count of \"" << format << "\" with " << #__VA_ARGS__; \
    } while (0)

// 9 and 10 differ in digit count, 0x7FFFFFFF and 0x80000000 lie on either side of the sign, and
// 0xFFFFFFFF is -1 as an int.
const std::vector<uint32_t> kValues = {0, 1, 9, 10, 0x0F, 0xFF, 0x1234, 0x1420C2, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu};

TEST(DosRuntimeFormat, EveryIntegerConversionOfTheProgramAgrees) {
    // Precision sets the least number of digits, then width pads: 9 under "%8.2X" is six spaces
    // and 09. Zero prints nothing under "%.0d" and has no 0x under "%#x".
    const char* int_formats[] = {"%d", "%x", "%X", "%8.2X", "%2.2X", "%4.4X", "%8.4X", "%8.2d", "%8.1d", "%2.2x",
                                 "%04x", "%u", "%5d", "%-6d|", "%+d", "% d", "%#x", "%#o", "%o", "%.0d", "%08X"};
    const char* long_formats[] = {"%5.5lX", "%8.8lX", "%lX", "%8lx", "%ld", "%lx", "%lu", "%8.8lx",
                                  "%8.1ld", "%8.4lX", "%8.2lX", "%8.1lX", "%-10lu|", "%010ld"};
    for (uint32_t v : kValues) {
        for (const char* f : int_formats) EXPECT_SAME_TEXT(f, static_cast<int>(v));
        // The program passes 32-bit quantities as long, signed and not.
        for (const char* f : long_formats) {
            // Where long has 64 bits the two casts differ: 0x80000000 goes in as -2147483648 here
            // and as 2147483648 below.
            EXPECT_SAME_TEXT(f, static_cast<long>(static_cast<int32_t>(v)));
            EXPECT_SAME_TEXT(f, static_cast<unsigned long>(v));
        }
    }
    // h keeps the low 16 bits: 70000 becomes 4464 and 0x12345 becomes 2345.
    EXPECT_SAME_TEXT("%hd %hu %hx", 70000, 70000, 0x12345);
    EXPECT_SAME_TEXT("%*d|%-*d|%.*d", 6, 42, 6, 42, 4, 7);
}

TEST(DosRuntimeFormat, TextCharactersAndPercentAgree) {
    for (const char* s : {"", "a", "hello world", "ksflash-lab", "0f6ffc79"}) {
        for (const char* f : {"%s", "%12s|", "%-12s|", "%.3s", "%5.2s|", "[%s]\n"}) EXPECT_SAME_TEXT(f, s);
    }
    for (int c : {int{'A'}, int{'y'}, int{' '}, 0x7F, 0xE9}) {
        for (const char* f : {"%c", "%3c|", "%-3c|"}) EXPECT_SAME_TEXT(f, c);
    }
    EXPECT_SAME_TEXT("100%% of %d", 5);
    EXPECT_SAME_TEXT("\n%s v%s\n\n", "KSFLASH", "1.0.0.2461");
    EXPECT_SAME_TEXT("%s >> /dev_%4.4X/%8.8lX..\n", "image.bin", 0x5D07, 0x20000ul);
    int n = 0;
    // The expected string is given its length, 3, since the literal alone would end at the zero
    // byte.
    EXPECT_EQ(ours(&n, "a%cb", 0), std::string("a\0b", 3));
    EXPECT_EQ(n, 3);
}

struct ScanSourceOfText {
    ScanSource base;
    const char* at;
};

// At the terminating zero this returns -1 without moving, so further calls do the same. The cast
// keeps a byte above 0x7F from turning negative and passing for the end.
int next(ScanSource* s) {
    auto* t = reinterpret_cast<ScanSourceOfText*>(s);
    return *t->at != 0 ? static_cast<unsigned char>(*t->at++) : -1;
}

// -1 consumed nothing, so giving it back must not move the position.
void back(ScanSource* s, int c) {
    if (c >= 0) --reinterpret_cast<ScanSourceOfText*>(s)->at;
}

int our_scan(const char* text, const char* format, ...) {
    ScanSourceOfText source{{&next, &back}, text};
    va_list args;
    va_start(args, format);
    int n = rt_scan(&source.base, format, args);
    va_end(args);
    return n;
}

const char* const kScanInputs[] = {"12", "-5", "+7", "  42", "0x1F", "0X80000", "1fz", "FFFFFFFF", "7fffffff", "abc",
                                   "", "   ", "12 34", "x", "0", "-0x10", "5D07", "ffff"};

TEST(DosRuntimeScan, DecimalAndHexadecimalWordsAgree) {
    for (const char* input : kScanInputs) {
        // Both start at -99, so an input that converts nothing, such as "abc" under %d, must leave
        // the variable alone.
        int a = -99, b = -99;
        EXPECT_EQ(our_scan(input, "%d", &a), sscanf(input, "%d", &b)) << "\"%d\" of \"" << input << "\"";
        EXPECT_EQ(a, b) << "\"%d\" of \"" << input << "\"";
        unsigned x = 99, y = 99;
        EXPECT_EQ(our_scan(input, "%x", &x), sscanf(input, "%x", &y)) << "\"%x\" of \"" << input << "\"";
        EXPECT_EQ(x, y) << "\"%x\" of \"" << input << "\"";
        unsigned long lx = 99, ly = 99;
        EXPECT_EQ(our_scan(input, "%lX", &lx), sscanf(input, "%lX", &ly)) << "\"%lX\" of \"" << input << "\"";
        EXPECT_EQ(lx, ly) << "\"%lX\" of \"" << input << "\"";
    }
}

TEST(DosRuntimeScan, WordsAreCutAtTheWidth) {
    // Longer than the width: 127 characters and the terminator exactly fill the 128-byte buffers
    // below.
    std::string long_word(200, 'n');
    for (std::string input : {std::string("name"), std::string("  lead"), std::string("two words"), std::string(""),
                              std::string("tab\tword"), long_word}) {
        char a[128] = "sentinel", b[128] = "sentinel";
        EXPECT_EQ(our_scan(input.c_str(), "%127s", a), sscanf(input.c_str(), "%127s", b)) << "of \"" << input << "\"";
        EXPECT_STREQ(a, b) << "of \"" << input << "\"";
    }
}

TEST(DosRuntimeStrtoul, ValuesAndEndsAgree) {
    // "010" is 8, 10 and 16 in the three bases. "0x" in base 16 is 0 and ends after the first
    // character; "zz" has no digits and ends where it starts.
    const char* inputs[] = {"0", "123", "0x80000", "0X1f", "010", "512", " 42", "", "zz", "4294967295", "0x", "19z", "+8"};
    for (int base : {0, 10, 16}) {
        for (const char* input : inputs) {
            char* our_end = nullptr;
            char* their_end = nullptr;
            int out_of_range = 0;
            unsigned long a = rt_strtoul(input, &our_end, base, &out_of_range);
            // strtoul sets errno on overflow but never clears it, so an earlier ERANGE would
            // linger.
            errno = 0;
            unsigned long b = strtoul(input, &their_end, base);
            EXPECT_EQ(a, b) << "\"" << input << "\" in base " << base;
            EXPECT_EQ(our_end - input, their_end - input) << "end of \"" << input << "\" in base " << base;
            // Beyond the width of long, which is 32 bits in a -m32 build as in KSFLASH.EXE.
            EXPECT_EQ(out_of_range != 0, errno == ERANGE) << "\"" << input << "\" in base " << base;
        }
    }
}

}  // namespace
