// The program's arguments and environment from DOS's program segment
// prefix and environment block, and the end of the program. In the
// library segment: the start-up code calls dos_arguments once.
#include "dos/dos.h"
#include "dos/libc.h"

namespace {

constexpr int MAX_ARGUMENTS = 64;

char s_ProgramPath[128];
char s_Value[256];  // the last value getenv gave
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

uint16_t environment_segment() {
    return static_cast<uint16_t>(far_byte(g_DosPspSegment, 0x2C) | far_byte(g_DosPspSegment, 0x2D) << 8);
}

// Copies the zero-ended text at offset of the environment block into to
// (size bytes, cut there); gives the offset past its zero.
uint16_t copy_text(uint16_t segment, uint16_t offset, char* to, uint16_t size) {
    uint16_t n = 0;
    for (char c; (c = static_cast<char>(far_byte(segment, offset++))) != 0;) {
        if (n + 1 < size) to[n++] = c;
    }
    to[n] = 0;
    return offset;
}

// The block holds NAME=value texts ended by an empty one, then a count (1)
// and the program's full path.
void copy_program_path() {
    uint16_t segment = environment_segment();
    if (segment == 0) return;
    uint16_t offset = 0;
    while (far_byte(segment, offset) != 0) {
        while (far_byte(segment, offset++) != 0) {
        }
    }
    ++offset;
    if (far_byte(segment, offset) == 0 && far_byte(segment, offset + 1) == 0) return;
    copy_text(segment, static_cast<uint16_t>(offset + 2), s_ProgramPath, sizeof s_ProgramPath);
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

}  // namespace

int dos_arguments(char*** argv) {
    copy_program_path();
    open_standard_streams();
    s_Arguments[0] = s_ProgramPath;
    *argv = s_Arguments;
    return 1 + split_command_tail(s_Arguments + 1);
}

extern "C" {

char* getenv(const char* name) {
    uint16_t segment = environment_segment();
    if (segment == 0) return nullptr;
    for (uint16_t offset = 0; far_byte(segment, offset) != 0;) {
        const char* n = name;
        uint16_t at = offset;
        while (*n != 0 && far_byte(segment, at) == static_cast<uint8_t>(*n)) ++n, ++at;
        if (*n == 0 && far_byte(segment, at) == '=') {
            copy_text(segment, static_cast<uint16_t>(at + 1), s_Value, sizeof s_Value);
            return s_Value;
        }
        while (far_byte(segment, offset++) != 0) {
        }
    }
    return nullptr;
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
