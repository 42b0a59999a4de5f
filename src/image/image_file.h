// The open image file, and its bytes as the source of a write.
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

// Seeks the open image file; false when there is none or the seek failed
// (which would let the wrong bytes be written and then verified against
// themselves).
bool position_image(uint32_t file_offset);
// "Image file read failed at ..." with the write's address.
void image_read_failed(uint32_t address);

// The image file as the source of a write of length bytes at address, from
// file_offset on (a WriteSource's bytes()). The file may end up to
// shortfall bytes before the write does; those bytes are 0xFF, the value of
// erased flash. A file that fails is reported with the write's address.
struct ImageSource {
    uint32_t file_offset, address, length, shortfall;
};
const uint8_t* image_bytes(void* context, uint32_t offset, uint32_t length, uint8_t* buffer);
