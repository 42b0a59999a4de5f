// Collects everything the program prints through the console hook.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

#include "base/output.h"

struct PrintCapture {
    static inline std::string text;
    // Death tests: the child's console text goes to stderr for the matcher.
    static inline bool to_stderr = false;

    static int print_hook(const char* format, ...) {
        char line[4096];
        va_list args;
        va_start(args, format);
        int n = vsnprintf(line, sizeof line, format, args);
        va_end(args);
        // "%c" of a zero byte must still land in the text.
        if (n > 0) {
            size_t length = (size_t)n < sizeof line ? (size_t)n : sizeof line - 1;
            text.append(line, length);
            if (to_stderr) fwrite(line, 1, length, stderr);
        }
        return n;
    }
    PrintCapture() {
        text.clear();
        to_stderr = false;
        set_output_hook(3, reinterpret_cast<OutputHook>(&print_hook));
    }
};
