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
    // Zeroed before at most 18 bytes are copied in, so it stays terminated.
    char rom_version_text[32];
};

extern ImageFile g_ImageFile;
