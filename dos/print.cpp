// The C library's formatted text on streams and strings, and strtoul: the
// formatter and scanner of dos/format.cpp behind the C interface. Both
// runtimes compile it.
#include "dos/format.h"
#include "dos/stream.h"

namespace {

// The base comes first, so the FormatSink pointer that rt_format passes to put can be cast back to
// the whole struct; the other sinks and sources here rely on the same layout.
struct StreamSink {
    FormatSink base;
    FILE* stream;
};

void put_to_stream(FormatSink* sink, char c) {
    // Through uint8_t, a byte such as 0xFF reaches fputc as 255 and not as -1 where char is
    // signed.
    fputc(static_cast<uint8_t>(c), reinterpret_cast<StreamSink*>(sink)->stream);
}

struct StringSink {
    FormatSink base;
    char* at;
};

// Nothing limits the store: the caller's buffer must hold the whole text and its terminating zero.
void put_to_string(FormatSink* sink, char c) { *reinterpret_cast<StringSink*>(sink)->at++ = c; }

// A string of a given room: what does not fit is counted, not stored.
struct BoundedSink {
    FormatSink base;
    char* at;
    char* end;  // the place of the terminating zero
};

void put_to_room(FormatSink* sink, char c) {
    BoundedSink* s = reinterpret_cast<BoundedSink*>(sink);
    if (s->at < s->end) *s->at++ = c;
}

int stream_print(FILE* stream, const char* format, va_list args) {
    StreamSink sink{{&put_to_stream}, stream};
    int n = rt_format(&sink.base, format, args);
    // Tested after the formatting, so a failure flagged while these characters went out turns the
    // count into -1.
    return (stream != nullptr && stream->kind != STREAM_CLOSED && !(stream->flags & FAILED)) ? n : -1;
}

struct StreamSource {
    ScanSource base;
    FILE* stream;
};

int next_from_stream(ScanSource* source) { return fgetc(reinterpret_cast<StreamSource*>(source)->stream); }
void back_to_stream(ScanSource* source, int c) { ungetc(c, reinterpret_cast<StreamSource*>(source)->stream); }

struct StringSource {
    ScanSource base;
    const char* at;
};

int next_from_string(ScanSource* source) {
    StringSource* s = reinterpret_cast<StringSource*>(source);
    // The end is reported without stepping over the zero, so asking again gives -1 again.
    if (*s->at == 0) return -1;
    return static_cast<uint8_t>(*s->at++);
}

void back_to_string(ScanSource* source, int c) {
    // A c of -1 took nothing from the text, so there is no step to undo.
    if (c >= 0) --reinterpret_cast<StringSource*>(source)->at;
}

}  // namespace

extern "C" {

int fprintf(FILE* f, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = stream_print(f, format, args);
    va_end(args);
    return n;
}

int printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = stream_print(stdout, format, args);
    va_end(args);
    return n;
}

int vfprintf(FILE* f, const char* format, va_list args) { return stream_print(f, format, args); }

int vsprintf(char* to, const char* format, va_list args) {
    StringSink sink{{&put_to_string}, to};
    int n = rt_format(&sink.base, format, args);
    *sink.at = 0;
    return n;
}

int vsnprintf(char* to, size_t size, const char* format, va_list args) {
    char none;
    // One byte is kept for the zero: with size 4, "abcdef" leaves "abc" and a zero at to[3], and
    // the result is still 6. With size 0 both pointers name the local byte, so no character is
    // stored, the zero lands there and to is never touched.
    BoundedSink sink{{&put_to_room}, size != 0 ? to : &none, size != 0 ? to + size - 1 : &none};
    int n = rt_format(&sink.base, format, args);
    *sink.at = 0;
    return n;
}

int snprintf(char* to, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vsnprintf(to, size, format, args);
    va_end(args);
    return n;
}

int sprintf(char* to, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vsprintf(to, format, args);
    va_end(args);
    return n;
}

int sscanf(const char* text, const char* format, ...) {
    StringSource source{{&next_from_string, &back_to_string}, text};
    va_list args;
    va_start(args, format);
    int n = rt_scan(&source.base, format, args);
    va_end(args);
    return n;
}

int scanf(const char* format, ...) {
    // A character the scanner hands back goes through ungetc, so the next read of stdin sees it.
    StreamSource source{{&next_from_stream, &back_to_stream}, stdin};
    va_list args;
    va_start(args, format);
    int n = rt_scan(&source.base, format, args);
    va_end(args);
    return n;
}

// The names the C headers give these two in C++.
int __isoc99_sscanf(const char*, const char*, ...) __attribute__((alias("sscanf")));
int __isoc99_scanf(const char*, ...) __attribute__((alias("scanf")));

unsigned long strtoul(const char* text, char** end, int base) {
    int out_of_range;
    unsigned long value = rt_strtoul(text, end, base, &out_of_range);
    // errno is written only here; a caller that tests it must clear it before the call.
    if (out_of_range) g_Errno = E_RANGE;
    return value;
}

}  // extern "C"
