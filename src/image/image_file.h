// The open image file.
#pragma once

#include <cstdint>
#include <cstdio>

struct ImageFile {
    FILE* file;
    char name[64];
    uint32_t size;
    uint16_t device_id;
    uint8_t rom_version;
    uint8_t rom_subversion;
    char rom_version_text[32];
};

extern ImageFile g_ImageFile;

// The 16 KB piece buffer of every image access, and the 128 KB work buffer
// that is also every adapter's scratch buffer.
constexpr uint32_t IMAGE_BUFFER_SIZE = 16384;
extern uint8_t g_ImageBuffer[IMAGE_BUFFER_SIZE];
extern uint8_t g_WorkBuffer[131072];
