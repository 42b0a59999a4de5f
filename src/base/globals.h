// The mode flags and the program-wide state of the start-up, shared by every
// layer.
#pragma once

#include <cstdint>

// g_ModeFlags holds the four flag bytes in one little-endian word: byte n
// of the flags is bits 8n..8n+7.
enum ModeFlag : uint32_t {
    MODE_SELF_FLASH = 0x01u,
    MODE_ASSUME_YES = 0x02u,
    MODE_DEBUG = 0x04u,
    MODE_NO_HARDWARE = 0x08u,
    MODE_OPT_E = 0x10u,
    MODE_OPT_W = 0x20u,
    MODE_OPT_L = 0x40u,
    MODE_OPT_A = 0x01u << 8,
    MODE_OPT_B = 0x02u << 8,
    MODE_OPT_X = 0x04u << 8,
    MODE_RESET = 0x08u << 8,
    MODE_OPT_R = 0x10u << 8,
    MODE_IMAGE_MISSING = 0x20u << 8,
    MODE_OPT_D = 0x40u << 8,
    MODE_OPT_U = 0x80u << 8,
    MODE_OPT_N = 0x01u << 16,
    MODE_OPT_M = 0x02u << 16,
    MODE_TO_FILE = 0x04u << 16,
    MODE_VERBOSE = 0x80u << 24,
};

extern uint32_t g_ModeFlags;

inline bool mode_is(uint32_t flag) { return (g_ModeFlags & flag) != 0; }
inline void mode_set(uint32_t flag) { g_ModeFlags |= flag; }

extern uint32_t g_OutputFileSize;   // the size given with "-o"
extern char g_ScratchText[256];     // upper-cased "-o" value; reused as scratch
extern const char* g_ProgramName;   // base name of argv[0]
// The command line as the commands see it, for the record a write keeps.
extern int g_ArgumentCount;
extern char** g_Arguments;

// Ends the program after start-up: shuts every flash down, closes the image
// file and exits with the status. Defined by the top of the program, which
// knows the flashes.
[[noreturn]] void exit_program(int status);
