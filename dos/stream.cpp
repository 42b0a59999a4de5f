// The C library's streams above the system: the buffer, the character given
// back, the position, and the C functions on them. Both runtimes compile
// it; what reaches the system is theirs (dos/stream.h).
#include "dos/stream.h"

#include "dos/file_key.h"

namespace {

FILE s_Streams[3 + OPEN_FILES];

bool is_open(const FILE* f) { return f != nullptr && f->kind != STREAM_CLOSED; }

// Gives up read data not yet taken: the system's position goes back to
// where the program is.
void drop_reads(FILE* f) {
    if (f->held != Held::read_data) return;
    // With start 1000, 512 bytes in the buffer and 100 of them taken, the system stands at 1512
    // and goes back to 1100. A buffer taken to its end needs no seek.
    f->start += f->pos;
    if (f->pos != f->fill) rt_system_seek(f, static_cast<long>(f->start), SEEK_FROM_START);
    f->held = Held::nothing;
    f->pos = f->fill = 0;
}

int put_raw(FILE* f, uint8_t c) {
    if (f->capacity == 0) return rt_system_write(f, &c, 1) == 1 ? 0 : EOF_VALUE;
    // There is room here, because a buffer that becomes full is flushed before put_raw returns.
    // The caller must have dropped read data, which shares pos.
    f->buffer[f->pos++] = c;
    f->held = Held::write_data;
    if (f->pos == f->capacity || ((f->flags & LINE_FLUSH) && (c == '\n' || c == '\r'))) return rt_flush_writes(f);
    return 0;
}

int put_char(FILE* f, uint8_t c) {
    if (!is_open(f) || !(f->flags & CAN_WRITE)) {
        g_Errno = E_BADF;
        return EOF_VALUE;
    }
    drop_reads(f);
    // The letter A and LF go out as 41 0D 0A. A CR already in front of the LF is not noticed, so
    // CR LF becomes CR CR LF.
    if ((f->flags & TEXT) && c == '\n' && put_raw(f, '\r') != 0) return EOF_VALUE;
    return put_raw(f, c) == 0 ? c : EOF_VALUE;
}

// Next byte of the stream, or -1 at its end or on an error.
int get_char(FILE* f) {
    if (!is_open(f) || !(f->flags & CAN_READ)) {
        g_Errno = E_BADF;
        return EOF_VALUE;
    }
    if (f->pushed >= 0) {
        int c = f->pushed;
        f->pushed = -1;
        return c;
    }
    if (rt_flush_writes(f) != 0) return EOF_VALUE;
    if (f->held == Held::read_data && f->pos < f->fill) return f->buffer[f->pos++];
    uint8_t c;
    uint8_t* to = f->capacity ? f->buffer : &c;
    // A used-up buffer needs no seek; this moves start on to where the next read begins, 512 after
    // a first full buffer of 512.
    drop_reads(f);
    long n = rt_system_read(f, to, f->capacity ? f->capacity : 1);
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

// Only a file has a position; errno says why another stream has none.
bool seekable(const FILE* f) {
    if (is_open(f) && f->kind == STREAM_FILE) return true;
    g_Errno = is_open(f) ? E_SPIPE : E_BADF;
    return false;
}

}  // namespace

int g_Errno;

FILE* rt_free_stream(int* slot) {
    for (int i = 3; i < 3 + OPEN_FILES; ++i) {
        if (!is_open(&s_Streams[i])) {
            *slot = i - 3;
            return &s_Streams[i];
        }
    }
    return nullptr;
}

void rt_set_up_stream(FILE* f, StreamKind kind, uint8_t flags, uintptr_t system, uint8_t* buffer, uint16_t capacity) {
    *f = FILE{};
    f->kind = kind;
    f->flags = flags;
    f->system = system;
    f->buffer = buffer;
    f->capacity = capacity;
    // Clearing left 0 here, which would read as a NUL given back.
    f->pushed = -1;
}

int rt_flush_writes(FILE* f) {
    if (f->held != Held::write_data) return 0;
    const uint16_t n = f->pos;
    // Emptied before the write, so a failed write is not tried again by the next flush or by
    // fclose; its bytes are given up.
    f->held = Held::nothing;
    f->pos = 0;
    return rt_system_write(f, f->buffer, n) == n ? 0 : EOF_VALUE;
}

void close_all_streams() {
    // Closing gives the files back to the system; the standard streams stay open and only their
    // output is flushed.
    for (int i = 3; i < 3 + OPEN_FILES; ++i) {
        if (is_open(&s_Streams[i])) fclose(&s_Streams[i]);
    }
    fflush(stdout);
    fflush(stderr);
}

extern "C" {

FILE* stdin = &s_Streams[0];
FILE* stdout = &s_Streams[1];
FILE* stderr = &s_Streams[2];

int* __errno_location() { return &g_Errno; }

int rt_stream_key(void* stream, uint32_t* volume, uint32_t* key) {
    FILE* f = static_cast<FILE*>(stream);
    if (!is_open(f) || f->kind != STREAM_FILE) return -1;
    *volume = f->volume;
    *key = f->key;
    return 0;
}

int fclose(FILE* f) {
    if (!is_open(f)) {
        g_Errno = E_BADF;
        return EOF_VALUE;
    }
    int result = rt_flush_writes(f);
    // The close happens even after a failed flush, and either failure shows in the result.
    if (rt_system_close(f) != 0) result = EOF_VALUE;
    return result;
}

int fflush(FILE* f) {
    if (f == nullptr) {
        int result = 0;
        for (FILE& s : s_Streams) {
            if (is_open(&s) && rt_flush_writes(&s) != 0) result = EOF_VALUE;
        }
        return result;
    }
    if (!is_open(f)) return EOF_VALUE;
    return rt_flush_writes(f);
}

int setvbuf(FILE* f, char*, int mode, size_t) {
    if (!is_open(f)) return -1;
    // Only switching to no buffer has an effect; the caller's buffer and size are ignored. Held
    // data must leave first, since with capacity 0 put_raw no longer looks at the buffer.
    if (mode == UNBUFFERED) {
        rt_flush_writes(f);
        drop_reads(f);
        f->capacity = 0;
    }
    return 0;
}

// A transfer of 2 GiB or more is refused: positions are longs.
constexpr size_t LARGEST_TRANSFER = 0x7FFFFFFF;

size_t fread(void* data, size_t size, size_t count, FILE* f) {
    const size_t wanted = size * count;
    if (wanted == 0 || wanted > LARGEST_TRANSFER) return 0;
    uint8_t* to = static_cast<uint8_t*>(data);
    uint32_t done = 0;
    // What the buffer holds first, then straight from the system.
    while (done < wanted && (f->pushed >= 0 || (f->held == Held::read_data && f->pos < f->fill))) {
        int c = get_char(f);
        if (c < 0) break;
        to[done++] = static_cast<uint8_t>(c);
    }
    if (done < wanted && is_open(f) && (f->flags & CAN_READ) && rt_flush_writes(f) == 0) {
        drop_reads(f);
        // For 1000 wanted bytes with 200 buffered, the other 800 are read straight into the
        // caller's memory.
        const long n = rt_system_read(f, to + done, static_cast<uint32_t>(wanted - done));
        if (n < 0) {
            f->flags |= FAILED;
        } else {
            f->start += static_cast<unsigned long>(n);
            done += static_cast<uint32_t>(n);
            if (done < wanted) f->flags |= AT_END;
        }
    }
    // Only whole items count: 10 bytes in items of 4 give 2, though the last 2 bytes are taken as
    // well.
    return done / size;
}

size_t fwrite(const void* data, size_t size, size_t count, FILE* f) {
    const size_t wanted = size * count;
    if (wanted == 0) return 0;
    const uint8_t* from = static_cast<const uint8_t*>(data);
    if (!is_open(f) || !(f->flags & CAN_WRITE) || wanted > LARGEST_TRANSFER) {
        g_Errno = E_BADF;
        return 0;
    }
    uint32_t done = 0;
    // Text has to pass put_char for its CRs, and short binary data gathers in the buffer. Other
    // binary data, and all of it on an unbuffered stream, goes out in one call.
    if ((f->flags & TEXT) || wanted < f->capacity) {
        for (; done < wanted; ++done) {
            if (put_char(f, from[done]) < 0) break;
        }
    } else {
        drop_reads(f);
        if (rt_flush_writes(f) == 0) {
            const long n = rt_system_write(f, from, static_cast<uint32_t>(wanted));
            if (n > 0) done = static_cast<uint32_t>(n);
        }
    }
    return done / size;
}

int fseek(FILE* f, long offset, int origin) {
    if (!seekable(f) || rt_flush_writes(f) != 0) return -1;
    long target = offset;
    if (origin == SEEK_FROM_CURRENT) {
        // The system is ahead of the program by the unread buffer, so the target is made absolute:
        // start 1000, pos 100, a character given back and offset 10 give 1109.
        target += static_cast<long>(f->start + (f->held == Held::read_data ? f->pos : 0)) - (f->pushed >= 0);
        origin = SEEK_FROM_START;
    }
    if (origin == SEEK_FROM_START && target < 0) {
        g_Errno = E_INVAL;
        return -1;
    }
    // No need for drop_reads: the seek below sets the system's position anyway.
    f->held = Held::nothing;
    f->pos = f->fill = 0;
    f->pushed = -1;
    const long at = rt_system_seek(f, target, origin);
    if (at < 0) return -1;
    f->start = static_cast<unsigned long>(at);
    f->flags &= static_cast<uint8_t>(~AT_END);
    return 0;
}

long ftell(FILE* f) {
    if (!seekable(f)) return -1;
    // With start 512 and 20 bytes waiting to be written the position is 532; a character given
    // back takes one off.
    const unsigned long at = f->start + (f->held == Held::nothing ? 0 : f->pos);
    return static_cast<long>(at) - (f->pushed >= 0);
}

int fgetc(FILE* f) { return get_char(f); }

int ungetc(int c, FILE* f) {
    // Holds one character: a second is refused until the first is read or fseek discards it.
    if (c < 0 || !is_open(f) || f->pushed >= 0) return EOF_VALUE;
    f->pushed = static_cast<int16_t>(c & 0xFF);
    f->flags &= static_cast<uint8_t>(~AT_END);
    return c & 0xFF;
}

// The cast brings the character to 0..255, so fputc(-1) writes 0xFF and returns 255 rather than
// EOF_VALUE.
int fputc(int c, FILE* f) { return put_char(f, static_cast<uint8_t>(c)); }

int fputs(const char* text, FILE* f) {
    for (; *text != 0; ++text) {
        if (put_char(f, static_cast<uint8_t>(*text)) < 0) return EOF_VALUE;
    }
    return 0;
}

int puts(const char* text) { return fputs(text, stdout) < 0 ? EOF_VALUE : fputc('\n', stdout); }

int ferror(FILE* f) { return is_open(f) && (f->flags & FAILED); }

}  // extern "C"
