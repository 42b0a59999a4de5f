// Streams on the firmware's files and consoles. A file is opened by its
// name as the shell resolves it and reached through its EFI_FILE_PROTOCOL;
// the program writes no text file, so text and binary file streams are
// alike. The console streams write UTF-16 with LF as CR LF; standard input
// reads keys from the console.
#include "dos/format.h"
#include "uefi/efi.h"
#include "dos/libc.h"

namespace {

constexpr uint8_t CAN_READ = 0x01, CAN_WRITE = 0x02, AT_END = 0x04, FAILED = 0x08, APPEND = 0x10, LINE_FLUSH = 0x20;
constexpr uint16_t FILE_BUFFER_SIZE = 4096;
constexpr int OPEN_FILES = 4;

enum class Kind : uint8_t { closed, console_in, console_out, file };
enum class Held : uint8_t { nothing, read_data, write_data };

}  // namespace

struct _IO_FILE {
    Kind kind;
    uint8_t flags;
    Held held;
    EFI_FILE_PROTOCOL* file;             // a file stream's file
    SIMPLE_TEXT_OUTPUT_INTERFACE* text;  // a console output stream's console
    uint8_t* buffer;
    uint16_t capacity;  // 0: unbuffered
    uint16_t pos;       // next byte of the buffer
    uint16_t fill;      // bytes of read data in the buffer
    uint64_t start;     // file position of buffer[0]
    uint32_t volume, key;
};

namespace {

uint8_t s_OutBuffer[256];
uint8_t s_FileBuffers[OPEN_FILES][FILE_BUFFER_SIZE];
FILE s_Streams[3 + OPEN_FILES];
int s_Errno;

bool is_open(const FILE* f) { return f != nullptr && f->kind != Kind::closed; }

int failed(FILE* f, int error) {
    s_Errno = error;
    if (f != nullptr) f->flags |= FAILED;
    return EOF_VALUE;
}

// Console text in pieces of UTF-16, LF as CR LF.
bool write_console(SIMPLE_TEXT_OUTPUT_INTERFACE* text, const uint8_t* data, uint32_t count) {
    CHAR16 piece[130];
    uint32_t n = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (data[i] == '\n') piece[n++] = '\r';
        piece[n++] = data[i];
        if (n >= 128 || i + 1 == count) {
            piece[n] = 0;
            // A character the console has no glyph for is a warning, not a failure.
            if (EFI_ERROR(text->OutputString(text, piece))) return false;
            n = 0;
        }
    }
    return true;
}

// Writes count bytes at data to the stream's file or console; the file's
// position moves on with them.
bool write_through(FILE* f, const uint8_t* data, uint32_t count) {
    if (count == 0) return true;
    if (f->kind == Kind::console_out) return write_console(f->text, data, count);
    if (f->flags & APPEND) f->file->SetPosition(f->file, ~0ull);  // the end
    UINTN size = count;
    EFI_STATUS status = f->file->Write(f->file, &size, const_cast<uint8_t*>(data));
    if (EFI_ERROR(status) || size != count) {
        failed(f, status == EFI_VOLUME_FULL ? E_NOSPC : E_IO);
        return false;
    }
    if (f->flags & APPEND) {
        UINT64 at = 0;
        f->file->GetPosition(f->file, &at);
        f->start = at;
    } else {
        f->start += count;
    }
    return true;
}

// Writes what the buffer holds.
int flush_writes(FILE* f) {
    if (f->held != Held::write_data) return 0;
    const uint16_t n = f->pos;
    f->held = Held::nothing;
    f->pos = 0;
    return write_through(f, f->buffer, n) ? 0 : EOF_VALUE;
}

// Gives up read data not yet taken: the file's position goes back to where
// the program is.
void drop_reads(FILE* f) {
    if (f->held != Held::read_data) return;
    f->start += f->pos;
    if (f->pos != f->fill) f->file->SetPosition(f->file, f->start);
    f->held = Held::nothing;
    f->pos = f->fill = 0;
}

// Reads up to count bytes into data; the bytes read, or -1. The caller
// moves start.
int64_t read_through(FILE* f, uint8_t* data, uint32_t count) {
    UINTN size = count;
    if (EFI_ERROR(f->file->Read(f->file, &size, data))) return failed(f, E_IO);
    return static_cast<int64_t>(size);
}

int put_raw(FILE* f, uint8_t c) {
    if (f->capacity == 0) return write_through(f, &c, 1) ? 0 : EOF_VALUE;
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
    if (f->kind == Kind::file) drop_reads(f);
    return put_raw(f, c) == 0 ? c : EOF_VALUE;
}

// A key of the console as the character a terminal's line gives: Enter is
// LF, echoed unless the input is a file.
int console_char(FILE* f) {
    fflush(stdout);
    int c = efi_read_key();
    if (c < 0) {
        f->flags |= AT_END;
        return EOF_VALUE;
    }
    if (c == '\r') c = '\n';
    if (!efi_input_is_file() && (c == '\n' || (c >= 0x20 && c < 0x7F))) {
        const uint8_t echo = static_cast<uint8_t>(c);
        write_console(g_EfiSystem->ConOut, &echo, 1);
    }
    return c;
}

// Next byte of the stream, or -1 at its end or on an error.
int get_char(FILE* f) {
    if (!is_open(f) || !(f->flags & CAN_READ)) {
        s_Errno = E_BADF;
        return EOF_VALUE;
    }
    if (f->kind == Kind::console_in) return console_char(f);
    if (flush_writes(f) != 0) return EOF_VALUE;
    if (f->held == Held::read_data && f->pos < f->fill) return f->buffer[f->pos++];
    drop_reads(f);
    uint8_t c;
    uint8_t* to = f->capacity ? f->buffer : &c;
    int64_t n = read_through(f, to, f->capacity ? f->capacity : 1);
    if (n <= 0) {
        if (n == 0) f->flags |= AT_END;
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
        if (!is_open(&s_Streams[i])) return &s_Streams[i];
    }
    return nullptr;
}

void set_up(FILE* f, Kind kind, uint8_t flags, uint8_t* buffer, uint16_t capacity) {
    *f = FILE{};
    f->kind = kind;
    f->flags = flags;
    f->buffer = buffer;
    f->capacity = capacity;
}

// A folder opens as a file does: its reads would give its entries.
bool is_folder(EFI_FILE_PROTOCOL* file) {
    alignas(8) uint8_t room[sizeof(EFI_FILE_INFO) + 512];
    EFI_FILE_INFO* info = reinterpret_cast<EFI_FILE_INFO*>(room);
    return efi_file_info(file, info, sizeof room) && (info->Attribute & EFI_FILE_DIRECTORY);
}

// Empties the file that "w" opens.
bool truncate(EFI_FILE_PROTOCOL* file) {
    alignas(8) uint8_t room[sizeof(EFI_FILE_INFO) + 512];
    EFI_FILE_INFO* info = reinterpret_cast<EFI_FILE_INFO*>(room);
    if (!efi_file_info(file, info, sizeof room)) return false;
    if (info->FileSize == 0) return true;
    info->FileSize = 0;
    EFI_GUID guid = EFI_FILE_INFO_ID;
    return !EFI_ERROR(file->SetInfo(file, &guid, info->Size, info));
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
    char* end;  // where the room ends; null for sprintf, whose caller knows
};

void put_to_string(FormatSink* sink, char c) {
    StringSink* s = reinterpret_cast<StringSink*>(sink);
    if (s->end == nullptr || s->at + 1 < s->end) *s->at++ = c;
}

int string_print(char* to, char* end, const char* format, va_list args) {
    StringSink sink{{&put_to_string}, to, end};
    int n = rt_format(&sink.base, format, args);
    if (end != to) *sink.at = 0;
    return n;
}

int stream_print(FILE* stream, const char* format, va_list args) {
    StreamSink sink{{&put_to_stream}, stream};
    int n = rt_format(&sink.base, format, args);
    return (is_open(stream) && !(stream->flags & FAILED)) ? n : -1;
}

int open_error(EFI_STATUS status) {
    switch (status) {
    case EFI_NOT_FOUND: return E_NOENT;
    case EFI_ACCESS_DENIED:
    case EFI_WRITE_PROTECTED: return E_ACCES;
    case EFI_VOLUME_FULL: return E_NOSPC;
    default: return E_IO;
    }
}

}  // namespace

void open_standard_streams() {
    for (FILE& f : s_Streams) f.kind = Kind::closed;
    set_up(&s_Streams[0], Kind::console_in, CAN_READ, nullptr, 0);
    set_up(&s_Streams[1], Kind::console_out, CAN_WRITE | LINE_FLUSH, s_OutBuffer, sizeof s_OutBuffer);
    s_Streams[1].text = g_EfiSystem->ConOut;
    set_up(&s_Streams[2], Kind::console_out, CAN_WRITE, nullptr, 0);
    s_Streams[2].text = g_EfiSystem->StdErr;
}

void close_all_streams() {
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

int* __errno_location() { return &s_Errno; }

int efi_stream_key(void* stream, uint32_t* volume, uint32_t* key) {
    FILE* f = static_cast<FILE*>(stream);
    if (!is_open(f) || f->kind != Kind::file) return -1;
    *volume = f->volume;
    *key = f->key;
    return 0;
}

// The FAT driver's Flush writes the file's data, then its folder entry,
// and flushes the disk's own cache: once it returns, a power cut leaves the
// file as written.
int efi_stream_commit(void* stream) {
    FILE* f = static_cast<FILE*>(stream);
    if (!is_open(f) || f->kind != Kind::file || flush_writes(f) != 0) return -1;
    return EFI_ERROR(f->file->Flush(f->file)) ? failed(f, E_IO) : 0;
}

// The FAT driver writes the folder entry out before Delete returns.
int remove(const char* name) {
    EFI_STATUS status = EFI_SUCCESS;
    EFI_FILE_PROTOCOL* file = efi_open_file(name, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, &status);
    if (file == nullptr) return failed(nullptr, open_error(status));
    // A warning: the firmware kept the file.
    return g_EfiShell->DeleteFile(file) == EFI_SUCCESS ? 0 : failed(nullptr, E_ACCES);
}

FILE* fopen(const char* name, const char* mode) {
    FILE* f = free_stream();
    if (f == nullptr) {
        s_Errno = E_MFILE;
        return nullptr;
    }
    bool update = false;
    for (const char* m = mode + 1; *m != 0; ++m) update |= *m == '+';
    uint8_t flags;
    uint64_t open_mode = EFI_FILE_MODE_READ;
    if (mode[0] == 'r') {
        flags = CAN_READ | (update ? CAN_WRITE : 0);
        if (update) open_mode |= EFI_FILE_MODE_WRITE;
    } else if (mode[0] == 'w' || mode[0] == 'a') {
        flags = CAN_WRITE | (update ? CAN_READ : 0) | (mode[0] == 'a' ? APPEND : 0);
        open_mode |= EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE;
    } else {
        s_Errno = E_INVAL;
        return nullptr;
    }
    EFI_STATUS status = EFI_SUCCESS;
    EFI_FILE_PROTOCOL* file = efi_open_file(name, open_mode, &status);
    if (file == nullptr) {
        s_Errno = open_error(status);
        return nullptr;
    }
    // A folder cannot be opened as a file (access denied, as on DOS).
    if (is_folder(file) || (mode[0] == 'w' && !truncate(file))) {
        g_EfiShell->CloseFile(file);
        s_Errno = E_ACCES;
        return nullptr;
    }
    int slot = static_cast<int>(f - s_Streams) - 3;
    set_up(f, Kind::file, flags, s_FileBuffers[slot], FILE_BUFFER_SIZE);
    f->file = file;
    efi_name_key(name, &f->volume, &f->key);
    return f;
}

int fclose(FILE* f) {
    if (!is_open(f)) {
        s_Errno = E_BADF;
        return EOF_VALUE;
    }
    int result = flush_writes(f);
    if (f->kind == Kind::file && EFI_ERROR(g_EfiShell->CloseFile(f->file))) result = failed(f, E_IO);
    if (f->kind == Kind::file) f->kind = Kind::closed;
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
        if (f->kind == Kind::file) drop_reads(f);
        f->capacity = 0;
    }
    return 0;
}

size_t fread(void* data, size_t size, size_t count, FILE* f) {
    const uint64_t wanted = static_cast<uint64_t>(size) * count;
    if (wanted == 0 || wanted > 0x7FFFFFFFu) return 0;
    uint8_t* to = static_cast<uint8_t*>(data);
    uint32_t done = 0;
    // What the buffer holds first, then straight from the file.
    while (done < wanted && (f->kind == Kind::console_in || (f->held == Held::read_data && f->pos < f->fill))) {
        int c = get_char(f);
        if (c < 0) break;
        to[done++] = static_cast<uint8_t>(c);
    }
    if (done < wanted && is_open(f) && f->kind == Kind::file && (f->flags & CAN_READ) && flush_writes(f) == 0) {
        drop_reads(f);
        const int64_t n = read_through(f, to + done, static_cast<uint32_t>(wanted - done));
        if (n > 0) {
            f->start += static_cast<uint64_t>(n);
            done += static_cast<uint32_t>(n);
        }
        if (n >= 0 && done < wanted) f->flags |= AT_END;
    }
    return done / size;
}

size_t fwrite(const void* data, size_t size, size_t count, FILE* f) {
    const uint64_t wanted = static_cast<uint64_t>(size) * count;
    if (wanted == 0) return 0;
    const uint8_t* from = static_cast<const uint8_t*>(data);
    if (!is_open(f) || !(f->flags & CAN_WRITE) || wanted > 0x7FFFFFFFu) {
        s_Errno = E_BADF;
        return 0;
    }
    uint32_t done = 0;
    if (f->kind == Kind::console_out || wanted < f->capacity) {
        for (; done < wanted; ++done) {
            if (put_char(f, from[done]) < 0) break;
        }
    } else {
        drop_reads(f);
        if (flush_writes(f) == 0 && write_through(f, from, static_cast<uint32_t>(wanted)))
            done = static_cast<uint32_t>(wanted);
    }
    return done / size;
}

int fseek(FILE* f, long offset, int origin) {
    if (!is_open(f) || f->kind != Kind::file) {
        s_Errno = is_open(f) ? E_SPIPE : E_BADF;
        return -1;
    }
    if (flush_writes(f) != 0) return -1;
    int64_t target = offset;
    if (origin == SEEK_FROM_CURRENT) {
        target += static_cast<int64_t>(f->start + (f->held == Held::read_data ? f->pos : 0));
    } else if (origin == SEEK_FROM_END) {
        UINT64 end = 0;
        if (EFI_ERROR(f->file->SetPosition(f->file, ~0ull)) || EFI_ERROR(f->file->GetPosition(f->file, &end))) {
            failed(f, E_IO);
            return -1;
        }
        target += static_cast<int64_t>(end);
    }
    if (target < 0) {
        s_Errno = E_INVAL;
        return -1;
    }
    f->held = Held::nothing;
    f->pos = f->fill = 0;
    if (EFI_ERROR(f->file->SetPosition(f->file, static_cast<uint64_t>(target)))) {
        failed(f, E_IO);
        return -1;
    }
    f->start = static_cast<uint64_t>(target);
    f->flags &= static_cast<uint8_t>(~AT_END);
    return 0;
}

long ftell(FILE* f) {
    if (!is_open(f) || f->kind != Kind::file) {
        s_Errno = is_open(f) ? E_SPIPE : E_BADF;
        return -1;
    }
    const uint64_t at = f->start + (f->held == Held::nothing ? 0 : f->pos);
    return static_cast<long>(at);
}

int fgetc(FILE* f) { return get_char(f); }

int fputc(int c, FILE* f) { return put_char(f, static_cast<uint8_t>(c)); }

int fputs(const char* text, FILE* f) {
    for (; *text != 0; ++text) {
        if (put_char(f, static_cast<uint8_t>(*text)) < 0) return EOF_VALUE;
    }
    return 0;
}

int puts(const char* text) { return fputs(text, stdout) < 0 ? EOF_VALUE : fputc('\n', stdout); }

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

int vfprintf(FILE* f, const char* format, va_list args) { return stream_print(f, format, args); }

void perror(const char* text) { fprintf(stderr, "%s: error %d\n", text, s_Errno); }

int vsnprintf(char* to, size_t size, const char* format, va_list args) {
    return string_print(to, to + size, format, args);
}

int sprintf(char* to, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = string_print(to, nullptr, format, args);
    va_end(args);
    return n;
}

int snprintf(char* to, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vsnprintf(to, size, format, args);
    va_end(args);
    return n;
}

}  // extern "C"
