// Streams on the firmware's files and consoles (dos/stream.h keeps their
// buffers). A file is opened by its name as the shell resolves it and
// reached through its EFI_FILE_PROTOCOL; the program writes no text file, so
// text and binary file streams are alike. The console streams write UTF-16,
// LF as CR LF; standard input reads keys from the console.
#include "dos/file_key.h"
#include "dos/stream.h"
#include "uefi/efi.h"

namespace {

constexpr uint16_t FILE_BUFFER_SIZE = 4096;

uint8_t s_OutBuffer[256];
uint8_t s_FileBuffers[OPEN_FILES][FILE_BUFFER_SIZE];

EFI_FILE_PROTOCOL* file_of(const FILE* f) { return reinterpret_cast<EFI_FILE_PROTOCOL*>(f->system); }

int failed(FILE* f, int error) {
    g_Errno = error;
    if (f != nullptr) f->flags |= FAILED;
    return EOF_VALUE;
}

// Console text in pieces of UTF-16.
bool write_console(SIMPLE_TEXT_OUTPUT_INTERFACE* text, const uint8_t* data, uint32_t count) {
    CHAR16 piece[129];
    uint32_t n = 0;
    for (uint32_t i = 0; i < count; ++i) {
        piece[n++] = data[i];
        if (n == 128 || i + 1 == count) {
            piece[n] = 0;
            // A character the console has no glyph for is a warning, not a failure.
            if (EFI_ERROR(text->OutputString(text, piece))) return false;
            n = 0;
        }
    }
    return true;
}

// A key of the console as the character a terminal's line gives: Enter is
// LF, echoed unless the input is a file.
int console_char() {
    fflush(stdout);
    int c = efi_read_key();
    if (c < 0) return EOF_VALUE;
    if (c == '\r') c = '\n';
    if (!efi_input_is_file() && (c == '\n' || (c >= 0x20 && c < 0x7F))) {
        const uint8_t echo[2] = {'\r', static_cast<uint8_t>(c)};
        write_console(g_EfiSystem->ConOut, c == '\n' ? echo : echo + 1, c == '\n' ? 2 : 1);
    }
    return c;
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

// A file's write that falls short counts as none.
long rt_system_write(FILE* f, const uint8_t* data, uint32_t count) {
    if (count == 0) return 0;
    if (f->kind == STREAM_CONSOLE_OUT)
        return write_console(reinterpret_cast<SIMPLE_TEXT_OUTPUT_INTERFACE*>(f->system), data, count) ? count : -1;
    EFI_FILE_PROTOCOL* file = file_of(f);
    if (f->flags & APPEND) file->SetPosition(file, ~0ull);  // the end
    UINTN size = count;
    EFI_STATUS status = file->Write(file, &size, const_cast<uint8_t*>(data));
    if (EFI_ERROR(status) || size != count) return failed(f, status == EFI_VOLUME_FULL ? E_NOSPC : E_IO);
    if (f->flags & APPEND) {
        UINT64 at = 0;
        file->GetPosition(file, &at);
        f->start = at;
    } else {
        f->start += count;
    }
    return count;
}

long rt_system_read(FILE* f, uint8_t* data, uint32_t count) {
    if (f->kind == STREAM_CONSOLE_IN) {
        uint32_t n = 0;
        for (int c; n < count && (c = console_char()) >= 0;) data[n++] = static_cast<uint8_t>(c);
        return n;
    }
    UINTN size = count;
    if (EFI_ERROR(file_of(f)->Read(file_of(f), &size, data))) return failed(f, E_IO);
    return static_cast<long>(size);
}

long rt_system_seek(FILE* f, long offset, int origin) {
    EFI_FILE_PROTOCOL* file = file_of(f);
    if (origin == SEEK_FROM_END) {
        UINT64 end = 0;
        if (EFI_ERROR(file->SetPosition(file, ~0ull)) || EFI_ERROR(file->GetPosition(file, &end)))
            return failed(f, E_IO);
        offset += static_cast<long>(end);
        if (offset < 0) return failed(nullptr, E_INVAL);
    }
    if (EFI_ERROR(file->SetPosition(file, static_cast<uint64_t>(offset)))) return failed(f, E_IO);
    return offset;
}

// The consoles stay open.
int rt_system_close(FILE* f) {
    if (f->kind != STREAM_FILE) return 0;
    f->kind = STREAM_CLOSED;
    return EFI_ERROR(g_EfiShell->CloseFile(file_of(f))) ? failed(f, E_IO) : 0;
}

void open_standard_streams() {
    rt_set_up_stream(stdin, STREAM_CONSOLE_IN, CAN_READ, 0, nullptr, 0);
    rt_set_up_stream(stdout, STREAM_CONSOLE_OUT, CAN_WRITE | TEXT | LINE_FLUSH,
                     reinterpret_cast<uintptr_t>(g_EfiSystem->ConOut), s_OutBuffer, sizeof s_OutBuffer);
    rt_set_up_stream(stderr, STREAM_CONSOLE_OUT, CAN_WRITE | TEXT, reinterpret_cast<uintptr_t>(g_EfiSystem->StdErr),
                     nullptr, 0);
}

extern "C" {

// The FAT driver's Flush writes the file's data, then its folder entry,
// and flushes the disk's own cache: once it returns, a power cut leaves the
// file as written.
int rt_stream_commit(void* stream) {
    FILE* f = static_cast<FILE*>(stream);
    if (f == nullptr || f->kind != STREAM_FILE || rt_flush_writes(f) != 0) return -1;
    return EFI_ERROR(file_of(f)->Flush(file_of(f))) ? failed(f, E_IO) : 0;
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
    int slot;
    FILE* f = rt_free_stream(&slot);
    if (f == nullptr) {
        g_Errno = E_MFILE;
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
        g_Errno = E_INVAL;
        return nullptr;
    }
    EFI_STATUS status = EFI_SUCCESS;
    EFI_FILE_PROTOCOL* file = efi_open_file(name, open_mode, &status);
    if (file == nullptr) {
        g_Errno = open_error(status);
        return nullptr;
    }
    // A folder cannot be opened as a file (access denied, as on DOS).
    if (is_folder(file) || (mode[0] == 'w' && !truncate(file))) {
        g_EfiShell->CloseFile(file);
        g_Errno = E_ACCES;
        return nullptr;
    }
    rt_set_up_stream(f, STREAM_FILE, flags, reinterpret_cast<uintptr_t>(file), s_FileBuffers[slot], FILE_BUFFER_SIZE);
    efi_name_key(name, &f->volume, &f->key);
    return f;
}

void perror(const char* text) { fprintf(stderr, "%s: error %d\n", text, g_Errno); }

}  // extern "C"
