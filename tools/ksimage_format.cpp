/*
 * Encodes and decodes the little-endian flash formats and computes the checksums over them. The
 * get and put helpers do no bounds checking, so the builders size their vector first and then
 * write into it at fixed offsets. Builders that can refuse a request return an empty vector and
 * set the error string, while number and version parsing report bad text as nullopt. Apart from
 * the constant CRC table, nothing is kept between calls.
 */
#include "ksimage_format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace ksimage {

// The caller guarantees offset + 4 <= data.size(). Each byte is widened before the shift because
// it would otherwise promote to int, where 0x80 << 24 reaches the sign bit.
uint32_t get_u32(const Bytes& data, size_t offset) {
    return uint32_t(data[offset]) | uint32_t(data[offset + 1]) << 8 | uint32_t(data[offset + 2]) << 16 |
           uint32_t(data[offset + 3]) << 24;
}

uint16_t get_u16(const Bytes& data, size_t offset) {
    return uint16_t(data[offset] | data[offset + 1] << 8);
}

void put_u32(Bytes& data, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) data[offset + i] = uint8_t(value >> (8 * i));
}

void put_u16(Bytes& data, size_t offset, uint16_t value) {
    data[offset] = uint8_t(value);
    data[offset + 1] = uint8_t(value >> 8);
}

bool is_image_magic(const uint8_t* bytes) {
    for (std::string_view magic : IMAGE_MAGICS)
        if (memcmp(bytes, magic.data(), 8) == 0) return true;
    return false;
}

std::optional<uint64_t> parse_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    int base = 10;
    // A bare "0x" is too short for this branch, stays decimal and fails on the x. A leading zero
    // does not mean octal: "010" is ten.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    uint64_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return std::nullopt;
        // Tested before multiplying, since unsigned arithmetic would wrap silently and a huge
        // number would pass as a small one.
        if (value > (UINT64_MAX - digit) / base) return std::nullopt;
        value = value * base + digit;
    }
    return value;
}

std::optional<uint32_t> pack_version(std::string_view text) {
    if (text == "none") return NO_VERSION;
    constexpr uint32_t widths[4] = {6, 6, 6, 14};
    uint32_t packed = 0;
    for (int i = 0; i < 4; ++i) {
        size_t dot = text.find('.');
        std::string_view part = i < 3 ? text.substr(0, dot) : text;
        // Too few dots fail on an early part, too many on the last, which takes all the remaining
        // text. The first test also keeps npos away from remove_prefix below.
        if ((i < 3 && dot == std::string_view::npos) || (i == 3 && part.find('.') != std::string_view::npos))
            return std::nullopt;
        auto value = parse_number(part);
        if (!value || *value >= (1u << widths[i])) return std::nullopt;
        packed = packed << widths[i] | uint32_t(*value);
        if (i < 3) text.remove_prefix(dot + 1);
    }
    return packed;
}

std::string version_text(uint32_t packed) {
    if (packed == NO_VERSION) return "none";
    return std::to_string(packed >> 26) + "." + std::to_string(packed >> 20 & 0x3F) + "." +
           std::to_string(packed >> 14 & 0x3F) + "." + std::to_string(packed & 0x3FFF);
}

// Neither the starting value nor a complement is applied here, so a result can be passed back in
// as crc to continue over the next piece.
uint32_t crc32_register(uint32_t crc, const uint8_t* data, size_t count) {
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    for (size_t i = 0; i < count; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

uint32_t image_crc(const Bytes& data, uint32_t length) {
    uint32_t crc = 0xFFFFFFFF;
    for (uint32_t start = 0; start < length; start += PIECE_SIZE) {
        uint32_t n = length - start < PIECE_SIZE ? length - start : PIECE_SIZE;
        // The CRC field is masked in a copy because data is const. A length of 0x5000 gives pieces
        // of 0x4000 and 0x1000 bytes; a last piece under 8 bytes cannot hold a magic and is hashed
        // unchanged.
        uint8_t piece[PIECE_SIZE];
        memcpy(piece, data.data() + start, n);
        if (n >= 8 && is_image_magic(piece)) {
            for (uint32_t i = CRC_FIELD; i < CRC_FIELD + 4 && i < n; ++i) piece[i] = 0xFF;
        }
        crc = crc32_register(crc, piece, n);
    }
    return crc;
}

Bytes build_rom(const RomRequest& request, std::string& error) {
    constexpr uint32_t pcir_size = 0x18;
    // The fixed fields reach up to 0x76, so 0x80 bytes hold them and leave the final byte to the
    // checksum.
    if (request.size < 0x80) {
        error = "rom size must be at least 128 bytes";
        return {};
    }
    if (request.version_text.size() > 18 || request.vendor_text.size() > 22) {
        error = "version text is at most 18 characters, vendor text at most 22";
        return {};
    }
    if (request.pcir_offset > 0xFFFF) {
        error = "PCI data structure offset must fit 16 bits";
        return {};
    }
    Bytes rom(request.size, request.fill);
    rom[0] = 0x55;
    rom[1] = 0xAA;
    uint32_t units = request.length_units ? *request.length_units : std::min<uint32_t>(request.size / 512, 255);
    rom[2] = uint8_t(units);
    std::fill(rom.begin() + 6, rom.begin() + 0x18, 0);
    memcpy(rom.data() + 6, request.version_text.data(), request.version_text.size());
    put_u16(rom, 0x18, uint16_t(request.pcir_offset));
    rom[0x40] = request.version;
    rom[0x41] = request.subversion;
    std::fill(rom.begin() + 0x60, rom.begin() + 0x77, 0);
    memcpy(rom.data() + 0x60, request.vendor_text.data(), request.vendor_text.size());
    // A structure past the end is a deliberate fault: only its offset is kept.
    if (request.pcir_offset + pcir_size <= request.size - 1) {
        // The structure has to end before the final byte, which the checksum overwrites. Being
        // written after the texts, it wins where a chosen offset overlaps them.
        uint8_t* p = rom.data() + request.pcir_offset;
        memset(p, 0, pcir_size);
        memcpy(p, "PCIR", 4);
        put_u16(rom, request.pcir_offset + 4, request.vendor_id);
        put_u16(rom, request.pcir_offset + 6, request.device_id);
        put_u16(rom, request.pcir_offset + 0x0A, pcir_size);
        p[0x0D] = 0x00;  // class code: mass storage, SATA controller
        p[0x0E] = 0x06;
        p[0x0F] = 0x01;
        put_u16(rom, request.pcir_offset + 0x10, uint16_t(units));
        p[0x15] = 0x80;  // last image
    }
    // This step comes last because the sum covers the whole ROM. Zeroing the final byte keeps it
    // out of the sum; storing the negated sum there brings the total to 0 modulo 256, or to 1 when
    // a bad checksum is requested.
    rom.back() = 0;
    uint8_t sum = 0;
    for (uint8_t b : rom) sum = uint8_t(sum + b);
    rom.back() = uint8_t(-sum + (request.bad_checksum ? 1 : 0));
    return rom;
}

Bytes build_autoload(const AutoloadRequest& request, std::string& error) {
    Bytes out;
    auto word = [&out](uint32_t value) {
        out.resize(out.size() + 4);
        put_u32(out, out.size() - 4, value);
    };
    if (request.signature) word(*request.signature);
    for (uint32_t entry : request.entries) word(entry);
    if (request.end_word) word(AUTOLOAD_EOF);
    if (request.version) word(*request.version);
    if (request.size) {
        // Data that is too long is refused, not cut. Signature and end word alone take 8 bytes, so
        // a size of 4 fails and 16 adds 8 pad bytes.
        if (*request.size < out.size()) {
            error = "autoload data is " + std::to_string(out.size()) + " bytes, more than the size asked for";
            return {};
        }
        out.resize(*request.size, request.pad);
    }
    return out;
}

Bytes build_boot_header(const std::array<uint32_t, 64>& spi_words, std::string_view magic) {
    // The header fills 0x00-0x3F, the entry 0x40-0x5F and the SPI header 0x60-0x15F, 352 bytes in
    // total. The entry's offset counts from the start of this section, which is how spi_facts
    // resolves it.
    constexpr uint32_t spi_at = HEADER_SIZE + ENTRY_SIZE;
    Bytes out(spi_at + SPI_HEADER_SIZE, 0);
    memcpy(out.data(), magic.data(), std::min<size_t>(magic.size(), 8));
    put_u32(out, 0x08, NO_VERSION);
    put_u32(out, 0x18, 1);
    put_u32(out, 0x1C, ENTRY_SIZE);
    put_u32(out, 0x28, 0xFFFFFFFF);
    put_u32(out, 0x2C, uint32_t(out.size()));
    memcpy(out.data() + HEADER_SIZE, "SPI_HDR", 7);
    put_u32(out, HEADER_SIZE + 0x10, PLACEMENT_MARKER);
    put_u32(out, HEADER_SIZE + 0x14, SPI_HEADER_SIZE);
    put_u32(out, HEADER_SIZE + 0x18, spi_at);
    for (size_t i = 0; i < spi_words.size(); ++i) put_u32(out, spi_at + 4 * i, spi_words[i]);
    return out;
}

// hw_config_facts matches these keys literally, including the spaces around the equals sign, so
// both must change together.
std::string build_hw_config(const std::vector<HwConfigList>& lists) {
    std::string text;
    char value[8];
    auto join = [&](const std::vector<uint16_t>& values) {
        for (size_t i = 0; i < values.size(); ++i) {
            snprintf(value, sizeof value, "%04X", unsigned(values[i]));
            if (i) text += ",";
            text += value;
        }
        text += "\r\n";
    };
    for (const HwConfigList& list : lists) {
        text += "VENDOR_ID = ";
        join(list.vendors);
        text += "DEVICE_ID_LIST = ";
        join(list.devices);
    }
    text += "[END]\r\n";
    return text;
}

}  // namespace ksimage
