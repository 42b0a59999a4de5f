// The formatter and scanner of KSFLASH.EXE's C library, written so that the
// host can run them too: the tests hold them against the host's C library.
#pragma once

#include <stdarg.h>
#include <stddef.h>

// Where formatted characters go.
struct FormatSink {
    void (*put)(FormatSink* sink, char c);
};

// printf's conversions d i u x X o c s p % with the flags - 0 + space #,
// a width and a precision (both may be *), and the size letters h and l.
// Returns the number of characters produced.
int rt_format(FormatSink* sink, const char* format, va_list args);

// Where scanned characters come from: next() gives the next character or
// -1 at the end; back() returns the one just taken.
struct ScanSource {
    int (*next)(ScanSource* source);
    void (*back)(ScanSource* source, int c);
};

// scanf's conversions d i u x X o s c % and * with a width and the size
// letters h and l. Returns the number of values stored, or -1 when the input
// ended before the first conversion.
int rt_scan(ScanSource* source, const char* format, va_list args);

// strtoul with base 0 or 2 to 36.
unsigned long rt_strtoul(const char* text, char** end, int base, int* out_of_range);
