// Builds flash image bytes for the image tests: header, section table,
// section data (each rounded to 16 bytes), and the CRC computed with zlib.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace image_test {

struct Section {
    std::string name;
    std::vector<uint8_t> data;
    uint32_t flash_offset = 0xFFFFFFFF;
    uint32_t placement = 0;
    std::optional<uint32_t> size = std::nullopt;  // stated size, when it must differ from the data's
};

struct Image {
    std::string magic = "OKAPIMGF";
    uint32_t version = 0xFFFFFFFF;
    uint32_t image_flash_offset = 0x20000;
    uint8_t image_type = 0;
    std::vector<Section> sections;
    // Header fields that a test wants wrong.
    std::optional<uint32_t> section_count = std::nullopt;
    std::optional<uint32_t> entry_size = std::nullopt;
    std::optional<uint32_t> image_length = std::nullopt;
    std::optional<uint32_t> crc = std::nullopt;
};

inline void put_u32(std::vector<uint8_t>& bytes, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = (uint8_t)(v >> (8 * i));
}

inline std::vector<uint8_t> words(std::initializer_list<uint32_t> list) {
    std::vector<uint8_t> out(list.size() * 4);
    size_t at = 0;
    for (uint32_t w : list) put_u32(out, (at++) * 4, w);
    return out;
}

// The stored image CRC: the one's complement of the usual CRC-32 of
// [0, length) with the CRC field taken as FF FF FF FF.
inline uint32_t zlib_image_crc(std::vector<uint8_t> bytes, size_t length) {
    std::memset(bytes.data() + 0x28, 0xFF, 4);
    return ~(uint32_t)crc32(0L, bytes.data(), (uInt)length);
}

inline std::vector<uint8_t> build(const Image& image) {
    size_t count = image.sections.size();
    size_t at = 0x40 + 32 * count;
    std::vector<uint8_t> bytes(at, 0);
    std::memcpy(bytes.data(), image.magic.data(), std::min<size_t>(8, image.magic.size()));
    put_u32(bytes, 0x08, image.version);
    put_u32(bytes, 0x18, image.section_count.value_or((uint32_t)count));
    put_u32(bytes, 0x1C, image.entry_size.value_or(32));
    put_u32(bytes, 0x24, image.image_flash_offset);
    bytes[0x30] = image.image_type;
    for (size_t i = 0; i < count; ++i) {
        const Section& s = image.sections[i];
        size_t e = 0x40 + 32 * i;
        std::memcpy(bytes.data() + e, s.name.data(), std::min<size_t>(15, s.name.size()));
        put_u32(bytes, e + 0x10, s.placement);
        put_u32(bytes, e + 0x14, s.size.value_or((uint32_t)s.data.size()));
        put_u32(bytes, e + 0x18, (uint32_t)at);
        put_u32(bytes, e + 0x1C, s.flash_offset);
        bytes.insert(bytes.end(), s.data.begin(), s.data.end());
        bytes.resize((bytes.size() + 15) & ~size_t{15}, 0xFF);
        at = bytes.size();
    }
    uint32_t length = image.image_length.value_or((uint32_t)bytes.size());
    put_u32(bytes, 0x2C, length);
    put_u32(bytes, 0x28, image.crc.value_or(zlib_image_crc(bytes, std::min<size_t>(length, bytes.size()))));
    return bytes;
}

inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
}

inline std::vector<uint8_t> text_bytes(const std::string& text) { return {text.begin(), text.end()}; }

}  // namespace image_test
