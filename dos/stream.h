// The streams of the C library of both runtimes: dos/stream.cpp keeps a
// stream's one buffer, which holds read data or write data in turn, and a
// character given back; the runtime's own stdio.cpp (dos/ on DOS handles,
// uefi/ on the firmware's files and consoles) opens streams and moves
// their bytes through the rt_system_* functions below.
#pragma once

#include "dos/libc.h"

constexpr uint8_t CAN_READ = 0x01, CAN_WRITE = 0x02, TEXT = 0x04, AT_END = 0x08, FAILED = 0x10,
                  LINE_FLUSH = 0x20, APPEND = 0x40;
constexpr int OPEN_FILES = 4;

// What is behind a stream. Only a file has a position of its own to seek.
enum StreamKind : uint8_t { STREAM_CLOSED, STREAM_FILE, STREAM_DEVICE, STREAM_CONSOLE_IN, STREAM_CONSOLE_OUT };
enum class Held : uint8_t { nothing, read_data, write_data };

struct _IO_FILE {
    StreamKind kind;
    uint8_t flags;      // TEXT: LF is written as CR LF, a character at a time
    Held held;
    uint8_t* buffer;
    uint16_t capacity;  // 0: unbuffered
    uint16_t pos;       // next byte of the buffer
    uint16_t fill;      // bytes of read data in the buffer
    int16_t pushed;     // a character given back by ungetc, or -1
    unsigned long start;  // file position of buffer[0]
    uintptr_t system;   // the system's name for it: a DOS handle, the firmware's file or console
    uint32_t volume, key;  // what names the file (rt_stream_key)
};

// errno.
extern int g_Errno;

// A free stream for fopen, and its number among the files (for its buffer);
// null when every one is open.
FILE* rt_free_stream(int* slot);
// Makes f a new stream on the system's object.
void rt_set_up_stream(FILE* f, StreamKind kind, uint8_t flags, uintptr_t system, uint8_t* buffer, uint16_t capacity);
// Writes what the buffer holds; 0, or EOF_VALUE.
int rt_flush_writes(FILE* f);

// ---- defined by the runtime ----

// Writes count bytes at data where the system's position is (at the file's
// end for a stream opened to append) and moves start on by what it wrote.
// The bytes written, or -1; errno and FAILED as the system tells the
// failure.
long rt_system_write(FILE* f, const uint8_t* data, uint32_t count);
// Reads up to count bytes into data: the bytes read, 0 at the end, or -1
// with errno. The caller moves start.
long rt_system_read(FILE* f, uint8_t* data, uint32_t count);
// Moves the system's position of a file to offset from origin
// (SEEK_FROM_START or SEEK_FROM_END): the new position, or -1 with errno.
long rt_system_seek(FILE* f, long offset, int origin);
// Lets the system's object go; the stream is closed after it but for the
// firmware's consoles, which stay. 0, or -1 with errno.
int rt_system_close(FILE* f);
