// The flash image: header, section table, SPI header and its fields by
// number, CRC-32, the checks made before anything is erased, and the header
// of a single image rebuilt for the flash.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "base/crc32.h"
#include "image/image_file.h"

struct AdapterInfo;
struct FlashInfo;

static_assert(std::endian::native == std::endian::little, "image records are read straight from file bytes");

// The records below have no padding: every field sits at its natural
// alignment, so a memcpy of the file bytes fills them.
struct ImageHeader {
    char magic[8];
    uint32_t version;
    uint8_t reserved_0c[12];
    uint32_t section_count;
    uint32_t entry_size;
    uint32_t reserved_20;
    uint32_t image_flash_offset;
    uint32_t crc32;
    uint32_t image_length;
    uint8_t image_type;
    uint8_t reserved_31[15];
};
static_assert(sizeof(ImageHeader) == 64);
static_assert(offsetof(ImageHeader, section_count) == 0x18);
static_assert(offsetof(ImageHeader, image_flash_offset) == 0x24);
static_assert(offsetof(ImageHeader, crc32) == 0x28);
static_assert(offsetof(ImageHeader, image_type) == 0x30);

struct SectionEntry {
    char name[16];
    uint32_t placement;
    uint32_t size;
    uint32_t file_offset;
    uint32_t flash_offset;
};
static_assert(sizeof(SectionEntry) == 32);
static_assert(offsetof(SectionEntry, flash_offset) == 0x1C);

// Fields from bios_offset on count only when version_num is 2 or more.
struct SpiHeader {
    uint32_t version_num;
    uint32_t erase_cnt_offset;
    uint32_t defect_list_offset;
    uint32_t erase_cnt_copy_offset;
    uint32_t defect_list_copy_offset;
    uint32_t DDR_test_image_offset;
    uint32_t event_offset;
    uint32_t nand_info_offset;
    uint32_t firmware_1_offset;
    uint32_t firmware_2_offset;
    uint32_t hba_info_offset;
    uint32_t max_erase_cnt_size;
    uint32_t max_defect_list_size;
    uint32_t max_event_size;
    uint32_t bios_offset;
    uint32_t bios_size;
    uint32_t autoload_offset;
    uint32_t autoload_size;
    uint32_t firmware_size;
    uint32_t production_byte_offset;
    uint32_t production_byte_size;
    uint32_t loader0_offset;
    uint32_t loader0_size;
    uint32_t fw_loader_offset;
    uint32_t fw_loader_size;
    uint32_t DDR_test_image_size;
    uint32_t reserved[38];
};
static_assert(sizeof(SpiHeader) == 256);
static_assert(offsetof(SpiHeader, bios_offset) == 0x38);
static_assert(offsetof(SpiHeader, DDR_test_image_size) == 0x64);

// An image field by number: the field that gives a place or a length of
// the update, which a refused image names. From FIELD_SPI on, word
// (field - FIELD_SPI) of the SPI header.
enum ImageField : uint8_t {
    FIELD_NONE,  // a place or length the layout fixes
    FIELD_FLASH_OFFSET,
    FIELD_SIZE,
    FIELD_IMAGE_FLASH_OFFSET,
    FIELD_SPI,
};
#define SPI_FIELD(name) (uint8_t)(FIELD_SPI + offsetof(SpiHeader, name) / 4)
// The SPI header's words before the reserved ones have names.
constexpr uint32_t SPI_NAMED_WORDS = offsetof(SpiHeader, reserved) / 4;
extern const char* const FIELD_NAMES[FIELD_SPI + SPI_NAMED_WORDS];

constexpr uint32_t IMAGE_HEADER_SIZE = 64;
constexpr uint32_t SECTION_ENTRY_SIZE = 32;
constexpr uint32_t MAX_SECTIONS = 10;
constexpr uint32_t IMAGE_PIECE_SIZE = 0x4000;  // every image read is at most this long
constexpr uint32_t CRC_FIELD_OFFSET = 0x28;

extern ImageHeader g_ImageHeader;
extern SectionEntry g_SectionTable[MAX_SECTIONS];
extern SpiHeader g_SpiHeader;
// The entry of g_SectionTable whose boot header gave g_SpiHeader in the last
// check; MAX_SECTIONS when none did.
extern uint8_t g_SpiHeaderEntry;
extern uint32_t g_IncomingAutoloadVersion;  // 0xFFFFFFFF: none

// The value of an SPI header field of g_SpiHeader, or `fixed` for the
// others.
uint32_t field_value(uint8_t field, uint32_t fixed);

// A section's length as written: raised to 16 bytes.
uint32_t round16(uint32_t n);
inline bool own_address(const SectionEntry& entry) { return entry.placement == 0xFFFFFFFF; }
// Entries of the section table the update walks.
uint32_t section_count();

// Assembles in g_ImageBuffer the header of a single image without its
// own-address sections, its entries in the order given (order[j]: the entry
// of the section table at place j); gives its length.
uint32_t rebuild_single_header(const uint8_t* order);

// Packed version: 6.6.6.14 bits.
constexpr int version_major(uint32_t v) { return (int)(v >> 26); }
constexpr int version_minor(uint32_t v) { return (int)((v >> 20) & 0x3F); }
constexpr int version_release(uint32_t v) { return (int)((v >> 14) & 0x3F); }
constexpr int version_build(uint32_t v) { return (int)(v & 0x3FFF); }

inline uint32_t load_u32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// 0 when open (handle and size stored); 1 when missing, with MODE_IMAGE_MISSING set.
int open_image_file(ImageFile* image);

// Reads image bytes [0, 16 KB) into buffer; returns the count read. The rest
// of the piece is zeroed so that nothing left from an earlier read looks
// like image data.
uint32_t read_image_head(uint8_t* buffer);

// Reads up to 16 KB from image offset `offset` into buffer, zeroing the rest
// of the piece; returns the count read (0 without an open image).
uint32_t read_image_piece(uint8_t* buffer, uint32_t offset);

int is_image_magic(const void* magic);
void blank_crc_field(uint8_t* piece);


// Continues crc over image bytes [start, start + length); stops early when
// the file ends.
uint32_t crc_of_file_range(uint32_t crc, uint32_t start, uint32_t length);

// The image CRC as stored: 0 when it matches the header's crc32. A range
// that runs past the end of the file fails.
int image_crc_matches(const ImageHeader* header);

// -1 with a message when the header states a section table the program
// cannot hold.
int check_section_table_shape(const ImageHeader* header);

// Refuses an image in one line that names the field, its value and whose it
// is: "Image FIELD VALUE of OWNER WHY OTHER!!". Returns -1.
int refuse_image(const char* field, uint32_t value, const char* owner, const char* why, const char* other = "");

int check_flash_image(AdapterInfo* adapter, FlashInfo* flash, uint8_t* buffer);
// true when an SPI header was copied to destination.
bool load_spi_header(SpiHeader* destination, uint8_t* buffer, uint32_t index);
void print_autoload_variant(uint8_t variant);
int section_is_option_rom(const SectionEntry* entry);

// A section name as text: the 16 bytes of the entry, ended even when the
// file left no NUL in them.
struct SectionName {
    char text[sizeof(SectionEntry::name) + 1];
};
inline SectionName section_name(const SectionEntry& entry) {
    SectionName n{};
    for (size_t i = 0; i < sizeof entry.name && entry.name[i] != '\0'; ++i) n.text[i] = entry.name[i];
    return n;
}

// Section names compare on their first 8 bytes (a shorter name up to its end).
bool section_named(const SectionEntry& entry, const char* name);
