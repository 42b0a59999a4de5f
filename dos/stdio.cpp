// Streams on DOS handles. Text streams (the console and files opened
// without "b") turn LF into CR LF on output; input is passed unchanged.
#include "dos/dos.h"
#include "dos/format.h"
#include "dos/libc.h"

namespace {

constexpr uint8_t CAN_READ = 0x01, CAN_WRITE = 0x02, TEXT = 0x04, AT_END = 0x08, FAILED = 0x10,
                  LINE_FLUSH = 0x20, DEVICE = 0x40, APPEND = 0x80;
constexpr uint16_t FILE_BUFFER_SIZE = 512;
constexpr int OPEN_FILES = 4;
constexpr uint16_t DOS_PIECE = 0x8000;  // largest transfer per call

enum class Held : uint8_t { nothing, read_data, write_data };

}  // namespace

struct _IO_FILE {
    int16_t handle;  // -1: slot free
    uint8_t flags;
    Held held;
    uint8_t* buffer;
    uint16_t capacity;  // 0: unbuffered
    uint16_t pos;       // next byte of the buffer
    uint16_t fill;      // bytes of read data in the buffer
    int16_t pushed;     // a character given back by ungetc, or -1
    uint32_t start;     // file position of buffer[0]
    uint32_t drive, key;
};

namespace {

uint8_t s_InBuffer[128], s_OutBuffer[256];
uint8_t s_FileBuffers[OPEN_FILES][FILE_BUFFER_SIZE];
FILE s_Streams[3 + OPEN_FILES];
int s_Errno;

bool carry(const DosRegs& r) { return r.flags & 1; }

DosRegs call(uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0) {
    DosRegs r{};
    r.ax = ax;
    r.bx = bx;
    r.cx = cx;
    r.dx = dx;
    r.ds = g_DosDataSegment;
    r.es = g_DosDataSegment;
    dos_int21(&r);
    return r;
}

// Reads or writes count bytes at data (anywhere in the data segment, the
// work buffer too); gives the bytes moved, or -1.
int32_t transfer(uint16_t function, int16_t handle, const void* data, uint32_t count) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint32_t done = 0;
    while (done < count) {
        uint16_t piece = count - done > DOS_PIECE ? DOS_PIECE : static_cast<uint16_t>(count - done);
        DosRegs r{};
        r.ax = function;
        r.bx = static_cast<uint16_t>(handle);
        r.cx = piece;
        r.dx = dos_offset_of(p + done);
        r.ds = dos_segment_of(p + done);
        r.es = g_DosDataSegment;
        dos_int21(&r);
        if (carry(r)) return dos_failed(r.ax);
        done += r.ax;
        if (r.ax < piece) break;
    }
    return static_cast<int32_t>(done);
}

int32_t dos_seek(int16_t handle, int32_t offset, uint8_t origin) {
    uint32_t u = static_cast<uint32_t>(offset);
    DosRegs r = call(static_cast<uint16_t>(0x4200 | origin), static_cast<uint16_t>(handle),
                     static_cast<uint16_t>(u >> 16), static_cast<uint16_t>(u));
    if (carry(r)) return dos_failed(r.ax);
    return static_cast<int32_t>(static_cast<uint32_t>(r.dx) << 16 | r.ax);
}

bool is_open(const FILE* f) { return f != nullptr && f->handle >= 0; }

// Writes what the buffer holds.
int flush_writes(FILE* f) {
    if (f->held != Held::write_data) return 0;
    uint16_t n = f->pos;
    f->held = Held::nothing;
    f->pos = 0;
    if (f->flags & APPEND) dos_seek(f->handle, 0, SEEK_FROM_END);
    int32_t written = transfer(0x4000, f->handle, f->buffer, n);
    if (written >= 0) f->start += static_cast<uint32_t>(written);
    if (written != n) {
        if (written >= 0) s_Errno = E_NOSPC;
        f->flags |= FAILED;
        return EOF_VALUE;
    }
    return 0;
}

// Gives up read data not yet taken: DOS's position goes back to where the
// program is.
void drop_reads(FILE* f) {
    if (f->held != Held::read_data) return;
    f->start += f->pos;
    if (f->pos != f->fill) dos_seek(f->handle, static_cast<int32_t>(f->start), SEEK_FROM_START);
    f->held = Held::nothing;
    f->pos = f->fill = 0;
}

int put_raw(FILE* f, uint8_t c) {
    if (f->capacity == 0) {
        int32_t n = transfer(0x4000, f->handle, &c, 1);
        if (n == 1) {
            ++f->start;
            return 0;
        }
        if (n == 0) s_Errno = E_NOSPC;
        f->flags |= FAILED;
        return EOF_VALUE;
    }
    f->buffer[f->pos++] = c;
    f->held = Held::write_data;
    if (f->pos == f->capacity || ((f->flags & LINE_FLUSH) && (c == '\n' || c == '\r'))) return flush_writes(f);
    return 0;
}

int put_char(FILE* f, uint8_t c) {
    if (!is_open(f) || !(f->flags & CAN_WRITE)) {
        s_Errno = E_BADF;
        return EOF_VALUE;
    }
    drop_reads(f);
    if ((f->flags & TEXT) && c == '\n' && put_raw(f, '\r') != 0) return EOF_VALUE;
    return put_raw(f, c) == 0 ? c : EOF_VALUE;
}

// Next byte of the stream, or -1 at its end or on an error.
int get_char(FILE* f) {
    if (!is_open(f) || !(f->flags & CAN_READ)) {
        s_Errno = E_BADF;
        return EOF_VALUE;
    }
    if (f->pushed >= 0) {
        int c = f->pushed;
        f->pushed = -1;
        return c;
    }
    if (flush_writes(f) != 0) return EOF_VALUE;
    if (f->held == Held::read_data && f->pos < f->fill) return f->buffer[f->pos++];
    uint8_t c;
    uint8_t* to = f->capacity ? f->buffer : &c;
    drop_reads(f);
    int32_t n = transfer(0x3F00, f->handle, to, f->capacity ? f->capacity : 1);
    if (n <= 0) {
        f->flags |= n < 0 ? FAILED : AT_END;
        return EOF_VALUE;
    }
    if (f->capacity == 0) {
        ++f->start;
        return c;
    }
    f->held = Held::read_data;
    f->fill = static_cast<uint16_t>(n);
    f->pos = 1;
    return f->buffer[0];
}

FILE* free_stream() {
    for (int i = 3; i < 3 + OPEN_FILES; ++i) {
        if (s_Streams[i].handle < 0) return &s_Streams[i];
    }
    return nullptr;
}

void set_up(FILE* f, int16_t handle, uint8_t flags, uint8_t* buffer, uint16_t capacity) {
    *f = FILE{};
    f->handle = handle;
    f->flags = flags;
    f->buffer = buffer;
    f->capacity = capacity;
    f->pushed = -1;
    DosRegs r = call(0x4400, static_cast<uint16_t>(handle));  // device information
    if (!carry(r) && (r.dx & 0x80)) f->flags |= DEVICE;
}

uint32_t upper(uint8_t c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

// The file's name as DOS resolves it (drive, folders, case), hashed.
void name_key(FILE* f, const char* name) {
    char full[128];
    DosRegs r{};
    r.ax = 0x6000;
    r.si = dos_offset_of(name);
    r.ds = dos_segment_of(name);
    r.di = dos_offset_of(full);
    r.es = dos_segment_of(full);
    dos_int21(&r);
    const char* text = carry(r) ? name : full;
    uint32_t hash = 2166136261u;
    for (const char* p = text; *p != 0; ++p) hash = (hash ^ upper(static_cast<uint8_t>(*p))) * 16777619u;
    f->drive = text[0] != 0 && text[1] == ':' ? upper(static_cast<uint8_t>(text[0])) : 0;
    f->key = hash;
}

struct StreamSink {
    FormatSink base;
    FILE* stream;
};

void put_to_stream(FormatSink* sink, char c) {
    StreamSink* s = reinterpret_cast<StreamSink*>(sink);
    put_char(s->stream, static_cast<uint8_t>(c));
}

struct StringSink {
    FormatSink base;
    char* at;
};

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
    return (is_open(stream) && !(stream->flags & FAILED)) ? n : -1;
}

struct StreamSource {
    ScanSource base;
    FILE* stream;
};

int next_from_stream(ScanSource* source) { return get_char(reinterpret_cast<StreamSource*>(source)->stream); }
void back_to_stream(ScanSource* source, int c) { ungetc(c, reinterpret_cast<StreamSource*>(source)->stream); }

struct StringSource {
    ScanSource base;
    const char* at;
};

int next_from_string(ScanSource* source) {
    StringSource* s = reinterpret_cast<StringSource*>(source);
    if (*s->at == 0) return -1;
    return static_cast<uint8_t>(*s->at++);
}

void back_to_string(ScanSource* source, int c) {
    if (c >= 0) --reinterpret_cast<StringSource*>(source)->at;
}

const char* error_text(int e) {
    switch (e) {
    case E_NOENT: return "No such file or directory";
    case E_IO: return "Input/output error";
    case E_BADF: return "Bad file descriptor";
    case E_NOMEM: return "Cannot allocate memory";
    case E_ACCES: return "Permission denied";
    case E_EXIST: return "File exists";
    case E_INVAL: return "Invalid argument";
    case E_MFILE: return "Too many open files";
    case E_NOSPC: return "No space left on device";
    case E_SPIPE: return "Illegal seek";
    case E_RANGE: return "Numerical result out of range";
    default: return nullptr;
    }
}

}  // namespace

int dos_failed(uint16_t code) {
    switch (code) {
    case 2:
    case 3: s_Errno = E_NOENT; break;
    case 4: s_Errno = E_MFILE; break;
    case 5: s_Errno = E_ACCES; break;
    case 6: s_Errno = E_BADF; break;
    case 8: s_Errno = E_NOMEM; break;
    case 0x50: s_Errno = E_EXIST; break;
    default: s_Errno = E_INVAL; break;
    }
    return -1;
}

void open_standard_streams() {
    for (FILE& f : s_Streams) f.handle = -1;
    set_up(&s_Streams[0], 0, CAN_READ | TEXT, s_InBuffer, sizeof s_InBuffer);
    set_up(&s_Streams[1], 1, CAN_WRITE | TEXT | LINE_FLUSH, s_OutBuffer, sizeof s_OutBuffer);
    set_up(&s_Streams[2], 2, CAN_WRITE | TEXT, nullptr, 0);
}

void close_all_streams() {
    for (int i = 3; i < 3 + OPEN_FILES; ++i) {
        if (s_Streams[i].handle >= 0) fclose(&s_Streams[i]);
    }
    fflush(stdout);
    fflush(stderr);
}

extern "C" {

FILE* stdin = &s_Streams[0];
FILE* stdout = &s_Streams[1];
FILE* stderr = &s_Streams[2];

int* __errno_location() { return &s_Errno; }

int dos_stream_key(void* stream, uint32_t* drive, uint32_t* key) {
    FILE* f = static_cast<FILE*>(stream);
    if (!is_open(f) || (f->flags & DEVICE)) return -1;
    *drive = f->drive;
    *key = f->key;
    return 0;
}

int dos_stream_commit(void* stream) {
    FILE* f = static_cast<FILE*>(stream);
    if (!is_open(f) || flush_writes(f) != 0) return -1;
    DosRegs r = call(0x6800, static_cast<uint16_t>(f->handle));  // commit file
    return carry(r) ? dos_failed(r.ax) : 0;
}

int remove(const char* name) {
    DosRegs r{};
    r.ax = 0x4100;
    r.dx = dos_offset_of(name);
    r.ds = dos_segment_of(name);
    r.es = g_DosDataSegment;
    dos_int21(&r);
    if (carry(r)) return dos_failed(r.ax);
    call(0x0D00);  // disk reset: the folder entry goes to the disk
    return 0;
}

FILE* fopen(const char* name, const char* mode) {
    FILE* f = free_stream();
    if (f == nullptr) {
        s_Errno = E_MFILE;
        return nullptr;
    }
    bool update = false, binary = false;
    for (const char* m = mode + 1; *m != 0; ++m) {
        if (*m == '+') update = true;
        if (*m == 'b') binary = true;
    }
    uint8_t flags = binary ? 0 : TEXT;
    uint16_t function;
    if (mode[0] == 'r') {
        function = update ? 0x3D02 : 0x3D00;
        flags |= CAN_READ | (update ? CAN_WRITE : 0);
    } else if (mode[0] == 'w') {
        function = 0x3C00;
        flags |= CAN_WRITE | (update ? CAN_READ : 0);
    } else if (mode[0] == 'a') {
        function = 0x3D02;
        flags |= CAN_WRITE | APPEND | (update ? CAN_READ : 0);
    } else {
        s_Errno = E_INVAL;
        return nullptr;
    }
    DosRegs r{};
    r.ax = function;
    r.dx = dos_offset_of(name);
    r.ds = dos_segment_of(name);
    r.es = g_DosDataSegment;
    dos_int21(&r);
    if (carry(r) && mode[0] == 'a') {  // appending creates the file
        r = DosRegs{};
        r.ax = 0x3C00;
        r.dx = dos_offset_of(name);
        r.ds = dos_segment_of(name);
        r.es = g_DosDataSegment;
        dos_int21(&r);
    }
    if (carry(r)) {
        dos_failed(r.ax);
        return nullptr;
    }
    int slot = static_cast<int>(f - s_Streams) - 3;
    set_up(f, static_cast<int16_t>(r.ax), flags, s_FileBuffers[slot], FILE_BUFFER_SIZE);
    name_key(f, name);
    return f;
}

int fclose(FILE* f) {
    if (!is_open(f)) {
        s_Errno = E_BADF;
        return EOF_VALUE;
    }
    int result = flush_writes(f);
    DosRegs r = call(0x3E00, static_cast<uint16_t>(f->handle));
    if (carry(r)) result = dos_failed(r.ax);
    f->handle = -1;
    return result;
}

int fflush(FILE* f) {
    if (f == nullptr) {
        int result = 0;
        for (FILE& s : s_Streams) {
            if (is_open(&s) && flush_writes(&s) != 0) result = EOF_VALUE;
        }
        return result;
    }
    if (!is_open(f)) return EOF_VALUE;
    return flush_writes(f);
}

int setvbuf(FILE* f, char*, int mode, size_t) {
    if (!is_open(f)) return -1;
    if (mode == UNBUFFERED) {
        flush_writes(f);
        drop_reads(f);
        f->capacity = 0;
    }
    return 0;
}

size_t fread(void* data, size_t size, size_t count, FILE* f) {
    uint32_t wanted = static_cast<uint32_t>(size) * static_cast<uint32_t>(count);
    if (wanted == 0) return 0;
    uint8_t* to = static_cast<uint8_t*>(data);
    uint32_t done = 0;
    // What the buffer holds first, then straight from the file.
    while (done < wanted && (f->pushed >= 0 || (f->held == Held::read_data && f->pos < f->fill))) {
        int c = get_char(f);
        if (c < 0) break;
        to[done++] = static_cast<uint8_t>(c);
    }
    if (done < wanted && is_open(f) && (f->flags & CAN_READ) && flush_writes(f) == 0) {
        drop_reads(f);
        int32_t n = transfer(0x3F00, f->handle, to + done, wanted - done);
        if (n < 0) {
            f->flags |= FAILED;
        } else {
            f->start += static_cast<uint32_t>(n);
            done += static_cast<uint32_t>(n);
            if (done < wanted) f->flags |= AT_END;
        }
    }
    return done / size;
}

size_t fwrite(const void* data, size_t size, size_t count, FILE* f) {
    uint32_t wanted = static_cast<uint32_t>(size) * static_cast<uint32_t>(count);
    if (wanted == 0) return 0;
    const uint8_t* from = static_cast<const uint8_t*>(data);
    if (!is_open(f) || !(f->flags & CAN_WRITE)) {
        s_Errno = E_BADF;
        return 0;
    }
    uint32_t done = 0;
    if (f->flags & TEXT || wanted < f->capacity) {
        for (; done < wanted; ++done) {
            if (put_char(f, from[done]) < 0) break;
        }
    } else {
        drop_reads(f);
        if (flush_writes(f) == 0) {
            if (f->flags & APPEND) dos_seek(f->handle, 0, SEEK_FROM_END);
            int32_t n = transfer(0x4000, f->handle, from, wanted);
            if (n > 0) {
                f->start += static_cast<uint32_t>(n);
                done = static_cast<uint32_t>(n);
            }
            if (n != static_cast<int32_t>(wanted)) {
                if (n >= 0) s_Errno = E_NOSPC;
                f->flags |= FAILED;
            }
        }
    }
    return done / size;
}

int fseek(FILE* f, long offset, int origin) {
    if (!is_open(f) || (f->flags & DEVICE)) {
        s_Errno = is_open(f) ? E_SPIPE : E_BADF;
        return -1;
    }
    if (flush_writes(f) != 0) return -1;
    int32_t target = static_cast<int32_t>(offset);
    if (origin == SEEK_FROM_CURRENT) {
        target += static_cast<int32_t>(f->start + (f->held == Held::read_data ? f->pos : 0)) - (f->pushed >= 0);
        origin = SEEK_FROM_START;
    }
    if (origin == SEEK_FROM_START && target < 0) {
        s_Errno = E_INVAL;
        return -1;
    }
    f->held = Held::nothing;
    f->pos = f->fill = 0;
    f->pushed = -1;
    int32_t at = dos_seek(f->handle, target, static_cast<uint8_t>(origin));
    if (at < 0) return -1;
    f->start = static_cast<uint32_t>(at);
    f->flags &= static_cast<uint8_t>(~AT_END);
    return 0;
}

long ftell(FILE* f) {
    if (!is_open(f) || (f->flags & DEVICE)) {
        s_Errno = is_open(f) ? E_SPIPE : E_BADF;
        return -1;
    }
    uint32_t at = f->start + (f->held == Held::nothing ? 0 : f->pos);
    return static_cast<long>(at) - (f->pushed >= 0);
}

int fgetc(FILE* f) { return get_char(f); }

int ungetc(int c, FILE* f) {
    if (c < 0 || !is_open(f) || f->pushed >= 0) return EOF_VALUE;
    f->pushed = static_cast<int16_t>(c & 0xFF);
    f->flags &= static_cast<uint8_t>(~AT_END);
    return c & 0xFF;
}

int fputc(int c, FILE* f) { return put_char(f, static_cast<uint8_t>(c)); }

int fputs(const char* text, FILE* f) {
    for (; *text != 0; ++text) {
        if (put_char(f, static_cast<uint8_t>(*text)) < 0) return EOF_VALUE;
    }
    return 0;
}

int ferror(FILE* f) { return is_open(f) && (f->flags & FAILED); }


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

int vsprintf(char* to, const char* format, va_list args) {
    StringSink sink{{&put_to_string}, to};
    int n = rt_format(&sink.base, format, args);
    *sink.at = 0;
    return n;
}

int vsnprintf(char* to, size_t size, const char* format, va_list args) {
    char none;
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

int vfprintf(FILE* f, const char* format, va_list args) { return stream_print(f, format, args); }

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

void perror(const char* text) {
    if (text != nullptr && *text != 0) {
        fputs(text, stderr);
        fputs(": ", stderr);
    }
    const char* message = error_text(s_Errno);
    if (message != nullptr) {
        fputs(message, stderr);
        fputc('\n', stderr);
    } else {
        fprintf(stderr, "Unknown error %d\n", s_Errno);
    }
}

}  // extern "C"
