// From DOS's program segment prefix and environment block to main(argc,
// argv), and the end of the program.
#include "dos/dos.h"
#include "dos/format.h"
#include "dos/libc.h"

int main(int argc, char** argv);

extern "C" {
uint16_t g_DosDataSegment;
uint16_t g_DosPspSegment;
uint8_t g_DosV86;
}

namespace {

constexpr uint16_t ENVIRONMENT_SIZE = 1024;
constexpr int MAX_ARGUMENTS = 64;

// The variables, then the program's path; the two bytes past the copy stay 0
// and end a block that did not fit.
char s_Environment[ENVIRONMENT_SIZE + 2];
const char* s_ProgramPath = "";
char s_CommandTail[128];
char* s_Arguments[MAX_ARGUMENTS + 2];

// A byte outside the data segment; FS is free until flat real mode.
uint8_t far_byte(uint16_t segment, uint16_t offset) {
    uint8_t value;
    asm volatile("pushw %%fs\n\t"
                 "movw %w1, %%fs\n\t"
                 "movb %%fs:(%k2), %0\n\t"
                 "popw %%fs"
                 : "=q"(value)
                 : "r"(segment), "r"(static_cast<uint32_t>(offset)));
    return value;
}

uint16_t far_word(uint16_t segment, uint16_t offset) {
    return static_cast<uint16_t>(far_byte(segment, offset) | far_byte(segment, static_cast<uint16_t>(offset + 1)) << 8);
}

// The block holds NAME=value texts ended by an empty one, then a count (1)
// and the program's full path.
void copy_environment() {
    uint16_t segment = far_word(g_DosPspSegment, 0x2C);
    if (segment == 0) return;
    uint16_t n = 0;
    while (n + 1 < ENVIRONMENT_SIZE) {
        char c = static_cast<char>(far_byte(segment, n));
        s_Environment[n++] = c;
        if (c == 0 && (n == 1 || s_Environment[n - 2] == 0)) break;
    }
    uint16_t path_at = static_cast<uint16_t>(n + 2);
    if (n + 1 < ENVIRONMENT_SIZE && far_word(segment, n) >= 1) {
        const char* path = s_Environment + n;
        while (n + 1 < ENVIRONMENT_SIZE) {
            char c = static_cast<char>(far_byte(segment, path_at++));
            s_Environment[n++] = c;
            if (c == 0) break;
        }
        s_Environment[n] = 0;
        s_ProgramPath = path;
    }
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The command tail as words split at blanks.
int split_command_tail(char** argv) {
    uint8_t length = far_byte(g_DosPspSegment, 0x80);
    if (length > 126) length = 126;
    for (uint8_t i = 0; i < length; ++i) s_CommandTail[i] = static_cast<char>(far_byte(g_DosPspSegment, 0x81 + i));
    s_CommandTail[length] = 0;
    int argc = 0;
    char* p = s_CommandTail;
    while (argc < MAX_ARGUMENTS) {
        while (is_blank(*p) || *p == '\r') *p++ = 0;
        if (*p == 0) break;
        argv[argc++] = p;
        while (*p != 0 && !is_blank(*p) && *p != '\r') ++p;
    }
    argv[argc] = nullptr;
    return argc;
}

using Constructor = void (*)();
extern "C" Constructor __init_array_start[], __init_array_end[];

}  // namespace

extern "C" [[noreturn]] void dos_main() {
    copy_environment();
    open_standard_streams();
    s_Arguments[0] = const_cast<char*>(s_ProgramPath);
    int argc = 1 + split_command_tail(s_Arguments + 1);
    for (Constructor* c = __init_array_start; c != __init_array_end; ++c) (*c)();
    exit(main(argc, s_Arguments));
}

extern "C" {

char* getenv(const char* name) {
    for (char* entry = s_Environment; *entry != 0;) {
        const char* n = name;
        char* e = entry;
        while (*n != 0 && *n == *e) ++n, ++e;
        if (*n == 0 && *e == '=') return e + 1;
        while (*entry != 0) ++entry;
        ++entry;
    }
    return nullptr;
}

unsigned long strtoul(const char* text, char** end, int base) {
    int out_of_range;
    unsigned long value = rt_strtoul(text, end, base, &out_of_range);
    if (out_of_range) *__errno_location() = E_RANGE;
    return value;
}

void exit(int status) {
    close_all_streams();
    DosRegs r{};
    r.ax = static_cast<uint16_t>(0x4C00 | (status & 0xFF));
    r.ds = r.es = g_DosDataSegment;
    dos_int21(&r);
    for (;;) {
    }
}

}  // extern "C"
