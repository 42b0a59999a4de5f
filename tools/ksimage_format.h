// The file formats ksimage writes and reads: flash images, option ROMs and
// autoload data. Independent of the program: written from the format
// descriptions, so that it can check the program and be checked by it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ksimage {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t HEADER_SIZE = 0x40;
constexpr uint32_t ENTRY_SIZE = 32;
constexpr uint32_t SPI_HEADER_SIZE = 256;
constexpr uint32_t CRC_FIELD = 0x28;
constexpr uint32_t PIECE_SIZE = 0x4000;
constexpr uint32_t PROGRAM_TABLE_CAPACITY = 10;
constexpr uint32_t NO_VERSION = 0xFFFFFFFF;
constexpr uint32_t PLACEMENT_MARKER = 0xFFFFFFFF;
constexpr uint32_t OFFSET_IMAGE = 0xFFFFFFFF;
constexpr uint32_t OFFSET_LAST64K = 0xFFFF0000;
constexpr uint32_t AUTOLOAD_SIGNATURE = 0xA5A5A5A5;
constexpr uint32_t AUTOLOAD_EOF = 0xFFFFFFFF;

constexpr std::array<std::string_view, 3> IMAGE_MAGICS = {"OKAPIMGF", "FENUIMGF", "TULVIMGF"};

// SPI header fields in their order: field i is the u32 at offset 4*i.
constexpr std::array<std::string_view, 26> SPI_FIELDS = {
    "version_num", "erase_cnt_offset", "defect_list_offset", "erase_cnt_copy_offset",
    "defect_list_copy_offset", "DDR_test_image_offset", "event_offset", "nand_info_offset",
    "firmware_1_offset", "firmware_2_offset", "hba_info_offset", "max_erase_cnt_size",
    "max_defect_list_size", "max_event_size", "bios_offset", "bios_size",
    "autoload_offset", "autoload_size", "firmware_size", "production_byte_offset",
    "production_byte_size", "loader0_offset", "loader0_size", "fw_loader_offset",
    "fw_loader_size", "DDR_test_image_size",
};

uint32_t get_u32(const Bytes& data, size_t offset);
uint16_t get_u16(const Bytes& data, size_t offset);
void put_u32(Bytes& data, size_t offset, uint32_t value);
void put_u16(Bytes& data, size_t offset, uint16_t value);

bool is_image_magic(const uint8_t* bytes);

// "a.b.c.d" with 6/6/6/14 bits, or "none"; nullopt when out of range.
std::optional<uint32_t> pack_version(std::string_view text);
std::string version_text(uint32_t packed);

// The usual reflected CRC-32 register update (polynomial 0xEDB88320).
uint32_t crc32_register(uint32_t crc, const uint8_t* data, size_t count);

// The image CRC as adapters' tools check it: the register from 0xFFFFFFFF
// over [0, length) without the closing complement, the file read in 16 KB
// pieces, and the CRC field (offset 0x28 of every piece that begins with an
// image magic) taken as FF FF FF FF. Requires length <= data.size().
uint32_t image_crc(const Bytes& data, uint32_t length);

// Parses a number with automatic base ("0x" hexadecimal, else decimal).
std::optional<uint64_t> parse_number(std::string_view text);

// Option ROM: signature, length byte, version text and bytes, vendor text,
// PCI data structure, final checksum byte.
struct RomRequest {
    uint32_t size = 0x8000;
    uint16_t vendor_id = 0x1E5A;
    uint16_t device_id = 0x5D00;
    std::string version_text = "1.0.0.1";
    uint8_t version = 1;
    uint8_t subversion = 0;
    std::string vendor_text = "Kestrix Semiconductors";
    uint32_t pcir_offset = 0x1C;  // its device identifier then lies at 0x22, where image updates look
    std::optional<uint32_t> length_units;  // default: size / 512, at most 255
    bool bad_checksum = false;
    uint8_t fill = 0x00;
};
// Returns the ROM, or an empty vector with error set.
Bytes build_rom(const RomRequest& request, std::string& error);

// Autoload data: signature, entries, end word, version word, padding.
struct AutoloadRequest {
    std::optional<uint32_t> signature = AUTOLOAD_SIGNATURE;
    std::vector<uint32_t> entries;
    bool end_word = true;
    std::optional<uint32_t> version;  // none: no version word
    std::optional<uint32_t> size;     // pad (or refuse) to this many bytes
    uint8_t pad = 0xFF;
};
Bytes build_autoload(const AutoloadRequest& request, std::string& error);

// The boot header section: an inner header and one inner entry (placement
// marker) pointing at the 256-byte SPI header behind them.
Bytes build_boot_header(const std::array<uint32_t, 64>& spi_words, std::string_view magic);

struct HwConfigList {
    std::vector<uint16_t> vendors;
    std::vector<uint16_t> devices;
};
// CR LF lines: VENDOR_ID, DEVICE_ID_LIST per list, then [END].
std::string build_hw_config(const std::vector<HwConfigList>& lists);

}  // namespace ksimage
