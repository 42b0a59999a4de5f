// The flash image file: reading pieces, the CRC, the magics, the check
// that loads the section table and the SPI header, and the header of a
// single image rebuilt without its own-address sections.
#include "image/image.h"

#include <cstring>

#include "families/family.h"
#include "base/crc32.h"
#include "base/globals.h"
#include "base/image_stream.h"
#include "base/output.h"

// Reads the open flash image in pieces of up to 16 KB and loads the shared header, section table
// and SPI header from it. open_image_file has to come first, since the reads go through the handle
// in g_ImageFile. check_flash_image then tests magic and CRC, resolves placeholder flash addresses
// while it fills the table, and checks the byte ranges last. Its helpers read sections into the
// caller's buffer, so the head is read again after them. The CRC pass fills g_WorkBuffer, so the
// caller's buffer must be a different one.
ImageHeader g_ImageHeader;
SectionEntry g_SectionTable[MAX_SECTIONS];
SpiHeader g_SpiHeader;
uint8_t g_SpiHeaderEntry = MAX_SECTIONS;
uint32_t g_IncomingAutoloadVersion = 0xFFFFFFFF;

const char* const FIELD_NAMES[] = {
    "",                       "flash_offset",       "size",
    "image_flash_offset",     "version_num",        "erase_cnt_offset",
    "defect_list_offset",     "erase_cnt_copy_offset", "defect_list_copy_offset",
    "DDR_test_image_offset",  "event_offset",       "nand_info_offset",
    "firmware_1_offset",      "firmware_2_offset",  "hba_info_offset",
    "max_erase_cnt_size",     "max_defect_list_size", "max_event_size",
    "bios_offset",            "bios_size",          "autoload_offset",
    "autoload_size",          "firmware_size",      "production_byte_offset",
    "production_byte_size",   "loader0_offset",     "loader0_size",
    "fw_loader_offset",       "fw_loader_size",     "DDR_test_image_size",
};
static_assert(sizeof FIELD_NAMES / sizeof FIELD_NAMES[0] == FIELD_SPI + SPI_NAMED_WORDS);

uint32_t field_value(uint8_t field, uint32_t fixed) {
    return field >= FIELD_SPI ? reinterpret_cast<const uint32_t*>(&g_SpiHeader)[field - FIELD_SPI] : fixed;
}

uint32_t round16(uint32_t n) { return (n + 15) & ~uint32_t{15}; }

uint32_t section_count() {
    return g_ImageHeader.section_count < MAX_SECTIONS ? g_ImageHeader.section_count : MAX_SECTIONS;
}

// Walked in order; the sentinel is never a valid magic.
static constexpr char g_ImageMagics[][9] = {"OKAPIMGF", "FENUIMGF", "TULVIMGF", "END     "};

int open_image_file(ImageFile* image) {
    // The flash command opens once per adapter; the earlier handle is done with.
    if (image->file != nullptr) {
        fclose(image->file);
        // If the open below fails, later reads find a null handle and give zeros instead of using
        // a closed stream.
        image->file = nullptr;
    }
    FILE* file = open_image_stream(image->name, "rb");
    if (file == nullptr) {
        mode_set(MODE_IMAGE_MISSING);
        if (!mode_is(MODE_OPT_R)) print("ROM Image %s not found\n", image->name);
        return 1;
    }
    image->file = file;
    seek_image_stream(file, 0, SEEK_END);
    // A zero or negative length is stored as size 0, and check_section_bytes then refuses any
    // section that ends past offset 0.
    long length = tell_image_stream(file);
    // A file beyond 4 GiB (or a folder, whose end is far out) must not wrap
    // to a small size that would pass every range check.
    image->size = length <= 0 ? 0 : (uint64_t)length > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)length;
    return 0;
}

// The buffer must hold a full 16 KB however little the file has left. With 0x1000 bytes after
// offset, fread delivers those and memset clears the other 0x3000; without a file or after a
// failed seek, got stays 0 and the whole piece is cleared.
uint32_t read_image_piece(uint8_t* buffer, uint32_t offset) {
    size_t got = 0;
    FILE* file = g_ImageFile.file;
    if (file != nullptr && seek_image_stream(file, (long)offset, SEEK_SET) == 0) {
        got = fread(buffer, 1, IMAGE_PIECE_SIZE, file);
    }
    memset(buffer + got, 0, IMAGE_PIECE_SIZE - got);
    return (uint32_t)got;
}

uint32_t read_image_head(uint8_t* buffer) { return read_image_piece(buffer, 0); }

// Returns 0 for a match, like memcmp, so callers treat nonzero as a refusal. Exactly 8 bytes are
// compared and no NUL is needed.
int is_image_magic(const void* magic) {
    for (const char* m : g_ImageMagics) {
        if (memcmp(m, "END     ", 8) == 0) break;
        if (memcmp(m, magic, 8) == 0) return 0;
    }
    return -1;
}

// The CRC cannot cover its own value, so its four bytes count as 0xFF. crc_range calls this on
// each piece, so another image header that begins exactly at a piece also has its field blanked.
void blank_crc_field(uint8_t* piece) {
    if (is_image_magic(piece) == 0) memset(piece + CRC_FIELD_OFFSET, 0xFF, 4);
}

// The register over [start, start + length), and whether the file held all of it.
static uint32_t crc_range(uint32_t crc, uint32_t start, uint32_t length, bool* complete) {
    FILE* file = g_ImageFile.file;
    *complete = false;
    if (file == nullptr || seek_image_stream(file, (long)start, SEEK_SET) != 0) return crc;
    while (length > 0) {
        uint32_t n = length < IMAGE_PIECE_SIZE ? length : IMAGE_PIECE_SIZE;
        size_t got = fread(g_WorkBuffer, 1, n, file);
        // The file ended before the range did: complete stays false, and image_crc_matches fails
        // even if the partial value happens to agree.
        if (got == 0) return crc;
        blank_crc_field(g_WorkBuffer);
        // got is at most 0x4000, so the cast to 16 bits loses nothing.
        crc = crc32_update(crc, g_WorkBuffer, (uint16_t)got);
        length -= (uint32_t)got;
    }
    *complete = true;
    return crc;
}

uint32_t crc_of_file_range(uint32_t crc, uint32_t start, uint32_t length) {
    bool complete;
    return crc_range(crc, start, length, &complete);
}

int image_crc_matches(const ImageHeader* header) {
    bool complete;
    uint32_t crc = crc_range(0xFFFFFFFF, 0, header->image_length, &complete);
    return complete && crc == header->crc32 ? 0 : -1;
}

int check_section_table_shape(const ImageHeader* header) {
    // The limit keeps the table copy inside g_SectionTable and inside the head piece: 64 + 10 * 32
    // = 384 bytes at most.
    if (header->section_count > MAX_SECTIONS) {
        print("Image has %lu sections, at most %d are supported\n", (unsigned long)header->section_count,
              (int)MAX_SECTIONS);
        return -1;
    }
    if (header->entry_size != SECTION_ENTRY_SIZE) {
        print("Image section entry size %lu is not %d\n", (unsigned long)header->entry_size,
              (int)SECTION_ENTRY_SIZE);
        return -1;
    }
    return 0;
}

static constexpr const char* g_AutoloadVariantText[] = {
    "\n",
    "- CPU_AHCI_5100\n",
    "- PT_AHCI_5100_NO_MATH\n",
    "- PT_IDE_5300_NO_MATH\n",
    "- CPU_IDE_5300\n",
    "- PT_AHCI_5100\n",
    "- PT_IDE_5300\n",
    "- PT_AHCI_5100_NO_PATA\n",
    "- PT_IDE_5300_NO_PATA\n",
    "- CPU_AHCI_5100_NO_MATH_NO_PATA\n",
    "- CPU_IDE_5300_NO_MATH_NO_PATA\n",
    "- CPU_RAID_5100_NDO_NP\n",
    "- CPU_AHCI_5100_NDO\n",
    "- CPU_AHCI_5100_NP\n",
    "- PT_AHCI_5100_NDO_NP\n",
};
constexpr uint8_t AUTOLOAD_VARIANT_COUNT = sizeof g_AutoloadVariantText / sizeof g_AutoloadVariantText[0];

// Entry 0 is a bare newline and also serves numbers past the table, so the output line is ended
// either way.
void print_autoload_variant(uint8_t variant) {
    print("%s", g_AutoloadVariantText[variant < AUTOLOAD_VARIANT_COUNT ? variant : 0]);
}

// The version word follows the first all-ones word of the autoload data.
// Only the first piece of the section is searched: a terminator whose
// version word would lie beyond it counts as no terminator.
static void read_incoming_autoload_version(const AdapterInfo* adapter, const SectionEntry& entry,
                                           uint8_t* buffer) {
    read_image_piece(buffer, entry.file_offset);
    bool found = false;
    uint32_t version = 0;
    for (uint32_t at = 0; at < entry.size && at + 8 <= IMAGE_PIECE_SIZE; at += 4) {
        if (load_u32(buffer + at) == 0xFFFFFFFF) {
            version = load_u32(buffer + at + 4);
            found = true;
            break;
        }
    }
    if (!found) return;
    g_IncomingAutoloadVersion = version;

    bool verbose = mode_is(MODE_VERBOSE);
    if (version == 0xFFFFFFFF) {
        if (verbose) print("Incoming Autoload has no Version ");
        return;
    }
    if (verbose) print("Incoming Autoload Version is      %8lx ", (unsigned long)version);
    if (has_capability(adapter, CAP_AUTOLOAD_VARIANTS)) {
        if (verbose) print_autoload_variant((uint8_t)version);
    } else {
        print("\n");
    }
}

// The section is laid out like an image of its own, with its entry count at 0x18 and its table
// after 64 bytes. Inner offsets count from the start of the section. g_SectionTable[index] must
// already be filled.
bool load_spi_header(SpiHeader* destination, uint8_t* buffer, uint32_t index) {
    bool loaded = false;
    if (index >= MAX_SECTIONS) return loaded;
    read_image_piece(buffer, g_SectionTable[index].file_offset);
    uint32_t count = load_u32(buffer + 0x18);
    // Inner entries and the header they point at are taken from this piece only.
    for (uint32_t j = 0; j < count; ++j) {
        uint32_t at = IMAGE_HEADER_SIZE + SECTION_ENTRY_SIZE * j;
        // This bounds a count taken straight from the file: at most 510 entries fit in the piece.
        if (at + SECTION_ENTRY_SIZE > IMAGE_PIECE_SIZE) break;
        SectionEntry inner;
        memcpy(&inner, buffer + at, sizeof inner);
        if (inner.placement != 0xFFFFFFFF) continue;
        if (inner.file_offset > IMAGE_PIECE_SIZE - sizeof(SpiHeader)) continue;
        memcpy(destination, buffer + inner.file_offset, sizeof(SpiHeader));
        // The search goes on after a hit, so the last usable entry wins.
        loaded = true;
    }
    return loaded;
}

bool section_named(const SectionEntry& entry, const char* name) {
    for (int i = 0; i < 8; ++i) {
        if (entry.name[i] != name[i]) return false;
        // The break follows the comparison, so a shorter name needs its NUL in the entry too:
        // "BIOS" does not match "BIOS2", while "AUTOLOAD" does match "AUTOLOAD2".
        if (name[i] == '\0') break;
    }
    return true;
}

int refuse_image(const char* field, uint32_t value, const char* owner, const char* why, const char* other) {
    print("Image %s %lX of %s %s%s!!\n", field, (unsigned long)value, owner, why, other);
    return -1;
}

// Every byte a section gives lies in the file and under the CRC, and so do
// the header and the section table: an image_length that stops short of them
// lets bytes no CRC checked into the flash.
static int check_section_bytes() {
    const uint32_t length = g_ImageHeader.image_length;
    uint64_t covered = IMAGE_HEADER_SIZE + (uint64_t)SECTION_ENTRY_SIZE * g_ImageHeader.section_count;
    for (uint32_t i = 0; i < g_ImageHeader.section_count; ++i) {
        const SectionEntry& entry = g_SectionTable[i];
        // The sum is 64 bits wide: 0xFFFFFFF0 + 0x20 gives 0x100000010 and is refused, where 32
        // bits would wrap to 0x10.
        const uint64_t end = (uint64_t)entry.file_offset + entry.size;
        if (end > g_ImageFile.size) {
            // Names the field at fault: the offset when the section starts at or past the end of
            // the file, otherwise the size that carries it over.
            const bool offset_outside = entry.file_offset >= g_ImageFile.size;
            return refuse_image(offset_outside ? "file_offset" : "size", offset_outside ? entry.file_offset : entry.size,
                                section_name(entry).text, "lies past the end of the file");
        }
        if (end > covered) covered = end;
    }
    return covered > length ? refuse_image("image_length", length, "the header", "does not cover every section") : 0;
}

int check_flash_image(AdapterInfo* adapter, FlashInfo* flash, uint8_t* buffer) {
    read_image_head(buffer);
    memcpy(&g_ImageHeader, buffer, sizeof g_ImageHeader);
    if (is_image_magic(g_ImageHeader.magic) != 0) {
        print("failed signature1\n");
        return -1;
    }
    if (image_crc_matches(&g_ImageHeader) != 0) {
        print("failed CRC\n");
        return -1;
    }

    uint32_t v = g_ImageHeader.version;
    if (v == 0xFFFFFFFF) {
        print("Incoming Image has no Version.\n");
    } else {
        print("Incoming Image Version is         %d.%d.%d.%d, total %d section(s).\n", version_major(v),
              version_minor(v), version_release(v), version_build(v), (int)g_ImageHeader.section_count);
    }
    if (check_section_table_shape(&g_ImageHeader) != 0) return -1;
    // An image of its header alone would be written as a whole update.
    if (g_ImageHeader.section_count == 0) return refuse_image("section_count", 0, "the header", "names no section");

    const bool parallel = has_capability(adapter, CAP_PARALLEL_IMAGE);
    g_SpiHeaderEntry = MAX_SECTIONS;
    uint64_t firmware_total = 0;  // wide enough that no set of sizes wraps below a limit
    for (uint32_t i = 0; i < g_ImageHeader.section_count; ++i) {
        SectionEntry& entry = g_SectionTable[i];
        memcpy(&entry, buffer + IMAGE_HEADER_SIZE + SECTION_ENTRY_SIZE * i, sizeof entry);

        if (entry.flash_offset == 0xFFFFFFFF) {
            entry.flash_offset = g_ImageHeader.image_flash_offset;
            firmware_total += entry.size;
        } else if (entry.flash_offset == 0xFFFF0000) {
            entry.flash_offset = flash->size - 0x10000;  // the last 64 KB
        }

        bool buffer_reused = false;
        if (section_named(entry, "AUTOLOAD")) {
            read_incoming_autoload_version(adapter, entry, buffer);
            buffer_reused = true;
        }
        if (parallel && section_named(entry, "FWLOADER")) entry.flash_offset = flash->size - 0x30000;
        if (!parallel && section_named(entry, "BOOT_HDR") &&
            (entry.flash_offset == 0x8D000 || entry.flash_offset == 0x2000)) {
            if (load_spi_header(&g_SpiHeader, buffer, i)) g_SpiHeaderEntry = (uint8_t)i;
            buffer_reused = true;
        }
        if (buffer_reused) read_image_head(buffer);
    }

    if (flash->size == 0x40000 && firmware_total > 0x20000) {
        print("firmware size is too big for spi of 256K\n");
        exit_program(1);
    }
    if (flash->size == 0x80000 && firmware_total > 0x50000) {
        print("firmware size is too big for spi of 512K\n");
        exit_program(1);
    }
    return check_section_bytes();
}

// Returns 0 for an option ROM, recognised by its 55 AA signature, and 1 otherwise. The read
// replaces the first 16 KB of g_ImageBuffer, so nothing still needed may be kept there.
int section_is_option_rom(const SectionEntry* entry) {
    read_image_piece(g_ImageBuffer, entry->file_offset);
    return g_ImageBuffer[0] == 0x55 && g_ImageBuffer[1] == 0xAA ? 0 : 1;
}

uint32_t rebuild_single_header(const uint8_t* order) {
    const uint32_t entry_size = g_ImageHeader.entry_size;
    const uint32_t count = section_count();
    uint32_t kept = 0;
    for (uint32_t j = 0; j < count; ++j) kept += !own_address(g_SectionTable[j]);
    const uint32_t dropped = count - kept;

    ImageHeader header = g_ImageHeader;
    const uint32_t header_length = kept * entry_size + IMAGE_HEADER_SIZE;
    header.section_count = kept;
    header.image_length = header_length;
    memset(g_ImageBuffer, 0, header_length);
    uint32_t at = IMAGE_HEADER_SIZE;
    for (uint32_t j = 0; j < count; ++j) {
        SectionEntry entry = g_SectionTable[order[j]];
        if (own_address(entry)) continue;
        entry.file_offset -= dropped * entry_size;
        memcpy(g_ImageBuffer + at, &entry, sizeof entry);
        at += entry_size;
        header.image_length += round16(entry.size);
    }
    memcpy(g_ImageBuffer, &header, sizeof header);

    blank_crc_field(g_ImageBuffer);
    uint32_t crc = crc32_update(0xFFFFFFFF, g_ImageBuffer, (uint16_t)header_length);
    // The section data is read from its place in the image file.
    for (uint32_t j = 0; j < count; ++j) {
        const SectionEntry& entry = g_SectionTable[order[j]];
        if (!own_address(entry)) crc = crc_of_file_range(crc, entry.file_offset, round16(entry.size));
    }
    header.crc32 = crc;
    memcpy(g_ImageBuffer, &header, sizeof header);
    return header_length;
}
