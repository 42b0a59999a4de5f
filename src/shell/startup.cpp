// The end of the program and the small helpers of start-up.
#include "shell/startup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "families/discovery.h"
#include "base/globals.h"
#include "base/output.h"
#include "base/run.h"
#include "commands/result.h"
#include "image/image_file.h"

void exit_program(int status) {
    // The report lists the flashes that were found, which the shutdown
    // takes off their adapters.
    uint8_t flashes[MAX_ADAPTERS];
    for (int i = 0; i < g_AdapterCount; ++i) flashes[i] = g_AdapterTable[i].flash_count;
    if (shutdown_flashes() != 0 && status == 0) status = 1;
    for (int i = 0; i < g_AdapterCount; ++i) g_AdapterTable[i].flash_count = flashes[i];
    // An adapter left to its driver was a question declined, whatever the
    // command then did with the others.
    if (status == 0 && adapters_left_alone() != 0) status = RESULT_DECLINED;
    if (g_ImageFile.file != nullptr) {
        fclose(g_ImageFile.file);
        g_ImageFile.file = nullptr;
    }
    run_end(status);
    fflush(stdout);
    exit(status);
}

const char* base_name(const char* path) {
    if (path == nullptr) return nullptr;
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p) {
        // Both separators count, so "C:\BIN/A.EXE" gives "A.EXE"; a path ending in one gives an
        // empty name.
        if (*p == '\\' || *p == '/') name = p + 1;
    }
    return name;
}

void remove_argument(int* argc, char** argv, int position) {
    if (position < 0 || position >= *argc) return;
    // The terminating null entry moves down with the rest.
    for (int i = position; i < *argc; ++i) argv[i] = argv[i + 1];
    --*argc;
}

int env_matches(const char* name, const char* value) {
    const char* text = getenv(name);
    if (text == nullptr) return -1;
    print("OS=%s\n", text);
    size_t n = strlen(text);
    // 128 characters and the terminating zero just fill lowered.
    if (n > 128) return -1;
    char lowered[129];
    for (size_t i = 0; i <= n; ++i) {
        char c = text[i];
        lowered[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    // Only the first half of the host's text is compared.
    return strncmp(lowered, value, n / 2) == 0 ? 0 : -1;
}

namespace {

uint32_t letter_bit(char kind, char c) {
    bool lower = c >= 'a' && c <= 'z';
    bool upper = c >= 'A' && c <= 'Z';
    bool take_lower = kind == 's' || kind == 'c' || kind == 'I' || kind == 'i';
    bool take_upper = kind == 'S' || kind == 'C' || kind == 'I' || kind == 'i';
    if (lower && take_lower) return 1u << (c - 'a');
    if (upper && take_upper) return 1u << (c - 'A');
    return 0;
}

}  // namespace

uint32_t letters_to_mask(uint32_t initial, char kind, const char* text) {
    // A null text drops initial too.
    if (text == nullptr) return 0;
    switch (kind) {
    case 's':
    case 'S':
    case 'I': {
        uint32_t mask = initial;
        for (const char* p = text; *p != '\0'; ++p) mask |= letter_bit(kind, *p);
        return mask;
    }
    case 'c':
    case 'C':
    case 'i':
        // An empty text offers its zero byte, which sets no bit.
        return initial | letter_bit(kind, text[0]);
    default:
        return initial;
    }
}

uint32_t letter_to_mask(uint32_t initial, char kind, char letter) {
    const char text[2] = {letter, '\0'};
    return letters_to_mask(initial, kind, text);
}
