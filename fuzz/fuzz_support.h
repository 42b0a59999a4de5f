// What every fuzz target shares: a private working folder, quiet console
// output that still formats every message, program state reset per input,
// and runs that end through exit_program returning to the target.
#pragma once

#include <setjmp.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "families/adapter_table.h"
#include "base/globals.h"
#include "base/output.h"
#include "image/image_file.h"

namespace fuzz {

// Armed while a target calls into the program; the linker sends the
// program's exit calls to __wrap_exit, which comes back here.
inline jmp_buf g_ExitJump;
inline bool g_ExitArmed = false;
inline int g_ExitStatus = -1;

// Formats the message as the console would, so that a %s without an end or
// an argument of the wrong width still reaches the sanitizers.
inline int quiet_print(const char* format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return n;
}

// Enters a folder of its own once per process: the targets write the files
// the program opens by name.
inline void enter_work_dir() {
    static bool entered = false;
    // In memory where the machine has it: every input is a file write.
    static char folder[64];
    if (entered) return;
    strcpy(folder, "/dev/shm/ksflash-fuzz-XXXXXX");
    if (mkdtemp(folder) == nullptr) {
        strcpy(folder, "/tmp/ksflash-fuzz-XXXXXX");
        if (mkdtemp(folder) == nullptr) abort();
    }
    if (chdir(folder) != 0) abort();
    atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    });
    entered = true;
}

inline void reset_program() {
    enter_work_dir();
    set_output_hook(3, reinterpret_cast<OutputHook>(&quiet_print));
    if (g_ImageFile.file != nullptr) fclose(g_ImageFile.file);
    memset(&g_ImageFile, 0, sizeof g_ImageFile);
    g_ModeFlags = 0;
    g_AdapterCount = 0;
    g_ExitStatus = -1;
}

inline void write_file(const char* name, const uint8_t* data, size_t size) {
    FILE* file = fopen(name, "wb");
    if (file == nullptr) abort();
    if (size > 0 && fwrite(data, 1, size, file) != size) abort();
    fclose(file);
}

// Runs body; returns false when the program ended the run instead.
template <typename Body>
bool run(Body body) {
    g_ExitArmed = true;
    if (setjmp(g_ExitJump) != 0) {
        g_ExitArmed = false;
        return false;
    }
    body();
    g_ExitArmed = false;
    return true;
}

// Reads small numbers off the front of the input.
struct Input {
    const uint8_t* data;
    size_t size;
    uint8_t byte() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t(byte()) << (8 * i);
        return v;
    }
};

}  // namespace fuzz

// Defined in fuzz_support.cpp; the targets link with --wrap=exit.
extern "C" [[noreturn]] void __wrap_exit(int status);
