// From the firmware's entry and the shell's parameters to main(argc, argv),
// the shell's files, variables and keys, and the end of the program.
#include <stdio.h>
#include <string.h>

#include "uefi/efi.h"
#include "dos/libc.h"

int main(int argc, char** argv);

EFI_HANDLE g_EfiImage;
EFI_SYSTEM_TABLE* g_EfiSystem;
EFI_BOOT_SERVICES* g_EfiBoot;
EFI_SHELL_PROTOCOL* g_EfiShell;

namespace {

constexpr int MAX_ARGUMENTS = 64;
constexpr size_t NAME_ROOM = 512;  // a file name as the firmware takes it, in characters
constexpr int MAX_AT_EXIT = 4;
// A question nobody answers at the console ends as the end of input does:
// a script run with nobody there must not wait for ever.
constexpr uint32_t KEY_WAIT_MS = 120000;
constexpr uint32_t KEY_POLL_MS = 10;

char s_ArgumentText[2048];
char* s_Arguments[MAX_ARGUMENTS + 1];
char s_Value[256];  // the last value getenv gave
void (*s_AtExit[MAX_AT_EXIT])();
int s_AtExitCount;
int s_InputIsFile = -1;  // -1: not looked at yet
EFI_SHELL_PARAMETERS_PROTOCOL* s_Parameters;

// The program's texts are ASCII; a character beyond is kept as "?".
char narrow(CHAR16 c) { return c < 0x80 ? static_cast<char>(c) : '?'; }

// Copies text into to (room characters, terminated), "/" as "\"; false
// when it does not fit.
bool widen(const char* text, CHAR16* to, size_t room) {
    size_t n = 0;
    for (; text[n] != 0; ++n) {
        if (n + 1 >= room) return false;
        to[n] = text[n] == '/' ? '\\' : static_cast<uint8_t>(text[n]);
    }
    to[n] = 0;
    return true;
}

// The shell's words, narrowed into one text; -1 when they do not fit, as a
// word left out could change what the command does.
int copy_arguments() {
    size_t used = 0;
    int argc = 0;
    for (UINTN i = 0; i < s_Parameters->Argc; ++i) {
        const CHAR16* word = s_Parameters->Argv[i];
        size_t length = 0;
        while (word[length] != 0) ++length;
        if (argc == MAX_ARGUMENTS || used + length + 1 > sizeof s_ArgumentText) return -1;
        s_Arguments[argc++] = s_ArgumentText + used;
        for (size_t k = 0; k < length; ++k) s_ArgumentText[used++] = narrow(word[k]);
        s_ArgumentText[used++] = 0;
    }
    s_Arguments[argc] = nullptr;
    return argc;
}

uint32_t upper(uint32_t c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

struct Hash {
    uint32_t value = 2166136261u;
    void add(uint32_t c) { value = (value ^ upper(c)) * 16777619u; }
};

}  // namespace

void* efi_protocol(EFI_HANDLE handle, EFI_GUID guid) {
    void* interface = nullptr;
    if (EFI_ERROR(g_EfiBoot->HandleProtocol(handle, &guid, &interface))) return nullptr;
    return interface;
}

EFI_FILE_PROTOCOL* efi_open_file(const char* name, uint64_t mode, EFI_STATUS* status) {
    CHAR16 wide[NAME_ROOM];
    EFI_STATUS result = EFI_INVALID_PARAMETER;
    SHELL_FILE_HANDLE handle = nullptr;
    // The shell's own names (">v", ">i", ">o" and the like) are no files.
    if (name[0] != '>' && widen(name, wide, NAME_ROOM)) result = g_EfiShell->OpenFileByName(wide, &handle, mode);
    if (status != nullptr) *status = result;
    // The shell's handle of a file is its EFI_FILE_PROTOCOL.
    return EFI_ERROR(result) ? nullptr : static_cast<EFI_FILE_PROTOCOL*>(handle);
}

bool efi_file_info(EFI_FILE_PROTOCOL* file, EFI_FILE_INFO* info, UINTN size) {
    EFI_GUID guid = EFI_FILE_INFO_ID;
    return !EFI_ERROR(file->GetInfo(file, &guid, &size, info));
}

// The full name is the name itself when it names its volume, else the
// current folder's (its volume alone for a name that begins with "\")
// followed by the name. The volume and then every folder and the file go
// into the hash, "." dropped and ".." taking the one before it back; case
// does not count, as on FAT.
void efi_name_key(const char* name, uint32_t* volume, uint32_t* key) {
    char full[NAME_ROOM];
    size_t n = 0;
    auto append = [&](char c) {
        if (n + 1 < sizeof full) full[n++] = c == '/' ? '\\' : c;
    };
    const bool rooted = name[0] == '\\' || name[0] == '/';
    const CHAR16* folder = strchr(name, ':') != nullptr ? nullptr : g_EfiShell->GetCurDir(nullptr);
    for (size_t i = 0; folder != nullptr && folder[i] != 0 && !(rooted && i > 0 && folder[i - 1] == ':'); ++i)
        append(narrow(folder[i]));
    if (folder != nullptr && !rooted) append('\\');
    for (const char* p = name; *p != 0; ++p) append(*p);
    full[n] = 0;

    const char* at = strchr(full, ':');
    Hash drive;
    for (const char* p = full; at != nullptr && p < at; ++p) drive.add(static_cast<uint8_t>(*p));
    at = at != nullptr ? at + 1 : full;
    constexpr int MAX_PARTS = 64;
    const char* parts[MAX_PARTS];
    size_t lengths[MAX_PARTS];
    int count = 0;
    while (*at != 0) {
        while (*at == '\\') ++at;
        const char* begin = at;
        while (*at != 0 && *at != '\\') ++at;
        const size_t length = static_cast<size_t>(at - begin);
        if (length == 2 && begin[0] == '.' && begin[1] == '.') {
            if (count > 0) --count;
        } else if (length > 0 && !(length == 1 && begin[0] == '.') && count < MAX_PARTS) {
            parts[count] = begin;
            lengths[count++] = length;
        }
    }
    Hash hash;
    for (int k = 0; k < count; ++k) {
        hash.add('\\');
        for (size_t c = 0; c < lengths[k]; ++c) hash.add(static_cast<uint8_t>(parts[k][c]));
    }
    *volume = drive.value;
    *key = hash.value;
}

// The shell's standard input is a file when its handle has a file's
// information; the console's has none.
bool efi_input_is_file() {
    if (s_InputIsFile < 0) {
        EFI_FILE_PROTOCOL* in = static_cast<EFI_FILE_PROTOCOL*>(s_Parameters->StdIn);
        EFI_GUID guid = EFI_FILE_INFO_ID;
        UINTN size = 0;
        const EFI_STATUS status = in != nullptr ? in->GetInfo(in, &guid, &size, nullptr) : EFI_UNSUPPORTED;
        s_InputIsFile = status == EFI_BUFFER_TOO_SMALL || status == EFI_SUCCESS;
    }
    return s_InputIsFile != 0;
}

// A file the shell gives as the console ends when it is read out; the
// console itself is waited on, within the bound.
int efi_read_key() {
    SIMPLE_INPUT_INTERFACE* in = g_EfiSystem->ConIn;
    for (uint32_t waited = 0; waited <= KEY_WAIT_MS; waited += KEY_POLL_MS) {
        EFI_INPUT_KEY key;
        const EFI_STATUS status = in->ReadKeyStroke(in, &key);
        if (status == EFI_SUCCESS) return key.UnicodeChar < 0x100 ? key.UnicodeChar : 0;
        if (status != EFI_NOT_READY || efi_input_is_file()) return -1;
        g_EfiBoot->Stall(KEY_POLL_MS * 1000);
    }
    return -1;
}

extern "C" EFI_STATUS efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE* system) {
    g_EfiImage = image;
    g_EfiSystem = system;
    g_EfiBoot = system->BootServices;
    EFI_GUID shell_guid = EFI_SHELL_PROTOCOL_GUID;
    if (EFI_ERROR(g_EfiBoot->LocateProtocol(&shell_guid, nullptr, reinterpret_cast<void**>(&g_EfiShell))))
        g_EfiShell = nullptr;
    s_Parameters = efi_protocol<EFI_SHELL_PARAMETERS_PROTOCOL>(image, EFI_SHELL_PARAMETERS_PROTOCOL_GUID);
    if (g_EfiShell == nullptr || s_Parameters == nullptr) {
        system->ConOut->OutputString(system->ConOut, efi_text(u"KSFLASH.EFI runs in the UEFI shell.\r\n"));
        return EFI_UNSUPPORTED;
    }
    // The boot manager's watchdog would reset the machine in the middle of
    // a long write, as a power cut does.
    g_EfiBoot->SetWatchdogTimer(0, 0, 0, nullptr);
    open_standard_streams();
    // No static constructor runs: the link refuses any (uefi/uefi.mk).
    const int argc = copy_arguments();
    if (argc < 0) {
        fputs("The command line is too long.\n", stdout);
        exit(2);
    }
    exit(main(argc, s_Arguments));
}

extern "C" {

int atexit(void (*function)()) {
    if (s_AtExitCount == MAX_AT_EXIT) return -1;
    s_AtExit[s_AtExitCount++] = function;
    return 0;
}

char* getenv(const char* name) {
    CHAR16 wide[64];
    if (!widen(name, wide, sizeof wide / sizeof wide[0])) return nullptr;
    const CHAR16* value = g_EfiShell->GetEnv(wide);
    if (value == nullptr) return nullptr;
    size_t n = 0;
    for (; value[n] != 0 && n + 1 < sizeof s_Value; ++n) s_Value[n] = narrow(value[n]);
    s_Value[n] = 0;
    return s_Value;
}

// The shell shows the status as lasterror: 0 done, the program's own
// numbers otherwise (warnings to the firmware, not errors).
void exit(int status) {
    while (s_AtExitCount > 0) s_AtExit[--s_AtExitCount]();
    close_all_streams();
    g_EfiBoot->Exit(g_EfiImage, static_cast<EFI_STATUS>(status & 0xFF), 0, nullptr);
    for (;;) {
    }
}

}  // extern "C"
