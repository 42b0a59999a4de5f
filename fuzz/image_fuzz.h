// Image inputs: a few choice bytes, then the image file. The CRC can be
// mended before the run, so that inputs get past the CRC check to the
// section table behind it.
#pragma once

#include <string>

#include "fuzz_support.h"
#include "image/image.h"

namespace fuzz {

// Adapters of every family of the laboratory table.
inline constexpr uint16_t kDevices[] = {0x5D07, 0x5D10, 0x1A01, 0x2A01, 0x3C21, 0x4A01, 0x6A01, 0x6B01, 0x6C01, 0x6D01};
inline constexpr uint32_t kFlashSizes[] = {0x40000, 0x80000, 0x100000, 0x200000};

struct ImageChoice {
    uint16_t device_id;
    uint32_t flash_size;
    uint8_t flags;  // bit 0: mend the CRC; bit 1: verbose
};

inline ImageChoice take_image_choice(Input& in) {
    ImageChoice c;
    c.device_id = kDevices[in.byte() % (sizeof kDevices / sizeof kDevices[0])];
    c.flash_size = kFlashSizes[in.byte() % 4];
    c.flags = in.byte();
    return c;
}

// Writes the image as "image.bin" and opens it as the image file.
inline bool open_image(const uint8_t* data, size_t size, bool mend_crc) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    write_file("image.bin", data, size);
    strcpy(g_ImageFile.name, "image.bin");
    if (open_image_file(&g_ImageFile) != 0) return false;
    if (mend_crc && size >= offsetof(ImageHeader, image_length) + 4) {
        uint32_t length = load_u32(data + offsetof(ImageHeader, image_length));
        uint32_t crc = crc_of_file_range(0xFFFFFFFF, 0, length);
        for (int i = 0; i < 4; ++i) bytes[CRC_FIELD_OFFSET + i] = char(crc >> (8 * i));
        write_file("image.bin", reinterpret_cast<const uint8_t*>(bytes.data()), size);
        if (open_image_file(&g_ImageFile) != 0) return false;
    }
    return true;
}

}  // namespace fuzz
