// Streams on DOS handles (dos/stream.h keeps their buffers). Text streams
// (the console and files opened without "b") turn LF into CR LF on output;
// input is passed unchanged.
#include "dos/dos.h"
#include "dos/file_key.h"
#include "dos/stream.h"

namespace {

constexpr uint16_t FILE_BUFFER_SIZE = 512;
constexpr uint16_t DOS_PIECE = 0x8000;  // largest transfer per call

uint8_t s_InBuffer[128], s_OutBuffer[256];
// Slot n of the open files uses row n, so a buffer passes to the next file opened in that slot.
uint8_t s_FileBuffers[OPEN_FILES][FILE_BUFFER_SIZE];

bool carry(const DosRegs& r) { return r.flags & 1; }

// For calls whose arguments fit in registers. Calls that take a pointer fill their own DosRegs,
// since DS must then come from that pointer.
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

uint16_t handle_of(const FILE* f) { return static_cast<uint16_t>(f->system); }

// Reads or writes count bytes at data (anywhere in the data segment, the
// work buffer too); gives the bytes moved, or -1.
int32_t transfer(uint16_t function, uint16_t handle, const void* data, uint32_t count) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint32_t done = 0;
    while (done < count) {
        // 70000 bytes go as pieces of 32768, 32768 and 4464.
        uint16_t piece = count - done > DOS_PIECE ? DOS_PIECE : static_cast<uint16_t>(count - done);
        DosRegs r{};
        r.ax = function;
        r.bx = handle;
        r.cx = piece;
        // DX alone cannot reach beyond 64 KiB, so segment and offset are worked out anew from each
        // piece's address.
        r.dx = dos_offset_of(p + done);
        r.ds = dos_segment_of(p + done);
        r.es = g_DosDataSegment;
        dos_int21(&r);
        if (carry(r)) return dos_failed(r.ax);
        done += r.ax;
        // DOS moved less than asked without an error, as at the end of a file or on a full disk.
        // The count so far is the result.
        if (r.ax < piece) break;
    }
    return static_cast<int32_t>(done);
}

int32_t dos_seek(uint16_t handle, int32_t offset, uint8_t origin) {
    uint32_t u = static_cast<uint32_t>(offset);
    // The offset travels in CX:DX, high half first, and the origin in AL. An offset of -2 becomes
    // CX = FFFF and DX = FFFE.
    DosRegs r = call(static_cast<uint16_t>(0x4200 | origin), handle, static_cast<uint16_t>(u >> 16),
                     static_cast<uint16_t>(u));
    if (carry(r)) return dos_failed(r.ax);
    return static_cast<int32_t>(static_cast<uint32_t>(r.dx) << 16 | r.ax);
}

// A handle of a character device (the console, NUL) has no position.
void set_up(FILE* f, uint16_t handle, uint8_t flags, uint8_t* buffer, uint16_t capacity) {
    DosRegs r = call(0x4400, handle);  // device information
    // Bit 7 of DX marks a character device. When the query itself fails, DX is not looked at and
    // the stream counts as a file.
    const StreamKind kind = !carry(r) && (r.dx & 0x80) ? STREAM_DEVICE : STREAM_FILE;
    rt_set_up_stream(f, kind, flags, handle, buffer, capacity);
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
    // 32-bit FNV-1a: each byte is XORed in before the multiplication, which wraps modulo 2^32.
    // Letters are raised to upper case first, so a.txt and A.TXT give the same key.
    uint32_t hash = 2166136261u;
    for (const char* p = text; *p != 0; ++p) hash = (hash ^ upper(static_cast<uint8_t>(*p))) * 16777619u;
    // The drive letter, so C:\A.TXT gives 67; a path without a drive gives 0. The first test keeps
    // an empty string from being read past its zero.
    f->volume = text[0] != 0 && text[1] == ':' ? upper(static_cast<uint8_t>(text[0])) : 0;
    f->key = hash;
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

long rt_system_write(FILE* f, const uint8_t* data, uint32_t count) {
    // Reads and seeks may have left DOS's position elsewhere, so each write of an appending stream
    // goes to the end first.
    if (f->flags & APPEND) dos_seek(handle_of(f), 0, SEEK_FROM_END);
    int32_t written = transfer(0x4000, handle_of(f), data, count);
    if (written >= 0) f->start += static_cast<uint32_t>(written);
    if (written != static_cast<int32_t>(count)) {
        // A full disk is no error to DOS: it leaves carry clear and just moves fewer bytes, so
        // errno must be set here. For -1, dos_failed has set it already.
        if (written >= 0) g_Errno = E_NOSPC;
        f->flags |= FAILED;
    }
    return written;
}

long rt_system_read(FILE* f, uint8_t* data, uint32_t count) { return transfer(0x3F00, handle_of(f), data, count); }

long rt_system_seek(FILE* f, long offset, int origin) {
    return dos_seek(handle_of(f), offset, static_cast<uint8_t>(origin));
}

int rt_system_close(FILE* f) {
    DosRegs r = call(0x3E00, handle_of(f));
    // The stream is given up even when DOS refuses the close, so its slot can serve fopen again.
    f->kind = STREAM_CLOSED;
    return carry(r) ? dos_failed(r.ax) : 0;
}

// Turns the DOS error code from AX into errno. The result is always -1, so a caller can fail with
// a single return.
int dos_failed(uint16_t code) {
    switch (code) {
    case 2:
    case 3: g_Errno = E_NOENT; break;
    case 4: g_Errno = E_MFILE; break;
    case 5: g_Errno = E_ACCES; break;
    case 6: g_Errno = E_BADF; break;
    case 8: g_Errno = E_NOMEM; break;
    case 0x50: g_Errno = E_EXIST; break;
    default: g_Errno = E_INVAL; break;
    }
    return -1;
}

void open_standard_streams() {
    set_up(stdin, 0, CAN_READ | TEXT, s_InBuffer, sizeof s_InBuffer);
    set_up(stdout, 1, CAN_WRITE | TEXT | LINE_FLUSH, s_OutBuffer, sizeof s_OutBuffer);
    // With capacity 0 each byte goes to DOS at once, so messages on stderr do not wait for a
    // flush.
    set_up(stderr, 2, CAN_WRITE | TEXT, nullptr, 0);
}

extern "C" {

int rt_stream_commit(void* stream) {
    FILE* f = static_cast<FILE*>(stream);
    // The stream's own buffer must reach DOS first, as the commit covers only what DOS has been
    // given.
    if (f == nullptr || f->kind == STREAM_CLOSED || rt_flush_writes(f) != 0) return -1;
    DosRegs r = call(0x6800, handle_of(f));  // commit file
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
    int slot;
    // The slot stays closed until set_up, so the early returns below have nothing to undo.
    FILE* f = rt_free_stream(&slot);
    if (f == nullptr) {
        g_Errno = E_MFILE;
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
        // Create also empties a file that exists, and its handle can both read and write. CX stays
        // 0, which means no special attributes.
        function = 0x3C00;
        flags |= CAN_WRITE | (update ? CAN_READ : 0);
    } else if (mode[0] == 'a') {
        function = 0x3D02;
        flags |= CAN_WRITE | APPEND | (update ? CAN_READ : 0);
    } else {
        g_Errno = E_INVAL;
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
    set_up(f, r.ax, flags, s_FileBuffers[slot], FILE_BUFFER_SIZE);
    // Must follow set_up, which clears the whole FILE and would wipe volume and key.
    name_key(f, name);
    return f;
}

void perror(const char* text) {
    if (text != nullptr && *text != 0) {
        fputs(text, stderr);
        fputs(": ", stderr);
    }
    const char* message = error_text(g_Errno);
    if (message != nullptr) {
        fputs(message, stderr);
        fputc('\n', stderr);
    } else {
        fprintf(stderr, "Unknown error %d\n", g_Errno);
    }
}

}  // extern "C"
