// The full-image update: checks the image against the adapter, reports what
// the adapter holds, asks, and writes the image section by section.
#include "commands/full_image.h"

#include <cstring>

#include "adapters/discovery.h"
#include "adapters/journal.h"
#include "adapters/update.h"
#include "base/globals.h"
#include "base/output.h"
#include "commands/autoload_rules.h"
#include "commands/bios_mode.h"
#include "commands/dual_image.h"
#include "commands/engine.h"
#include "commands/single_file.h"
#include "image/hba_info.h"
#include "image/hw_config.h"
#include "image/versions.h"

SectionEntry g_KeptSections[MAX_SECTIONS];

namespace {

// Set when an area of the old layout could not be moved: the sections are
// still written, but the update is not reported as done.
bool s_AreaMoveFailed;

constexpr uint32_t OWN_ADDRESS = 0xFFFFFFFF;  // placement of a section written at its own flash_offset

uint32_t round16(uint32_t n) { return (n + 15) & ~uint32_t{15}; }

bool spi_header_v2() { return g_SpiHeader.version_num >= 2; }

bool own_address(const SectionEntry& entry) { return entry.placement == OWN_ADDRESS; }

uint32_t section_count() {
    return g_ImageHeader.section_count < MAX_SECTIONS ? g_ImageHeader.section_count : MAX_SECTIONS;
}

// check_hw_config refuses both a damaged image and one made for other
// adapters; only the first is a failed image check.
bool image_is_damaged() {
    return is_image_magic(g_ImageHeader.magic) != 0 || image_crc_matches(&g_ImageHeader) != 0 ||
           g_ImageHeader.section_count > MAX_SECTIONS || g_ImageHeader.entry_size != SECTION_ENTRY_SIZE;
}

// Images written by a release before 2.1.x.2601 keep their production bytes
// where the new SPI header does not look for them.
bool needs_prod_bytes(uint32_t v) {
    return v != 0 && version_major(v) <= 2 && version_minor(v) <= 1 && version_build(v) < 2601 && spi_header_v2();
}

// A dual image writes no header, so a section placed behind the header has
// no address to go to.
bool dual_image_is_placeable() {
    if (image_copies() == 1) return true;
    for (uint32_t i = 0; i < section_count(); ++i) {
        if (!own_address(g_SectionTable[i])) {
            print("Section %s of a dual image has no flash address of its own!!\n",
                  section_name(g_SectionTable[i]).text);
            return false;
        }
    }
    return true;
}

int adapter_information_step(AdapterInfo* adapter, FlashInfo* flash) {
    const int family = family_of(adapter);
    if (family == 4 || family == 6) {
        memset(g_ImageBuffer, 0xFF, HBA_INFO_RECORD_SIZE);
        read_hba_info(adapter, flash, g_ImageBuffer);
    }
    return FLASH_NEXT_ADAPTER;
}

int whole_chip_erase(AdapterInfo* adapter, FlashInfo* flash) {
    const int family = family_of(adapter);
    print("Erasing the Whole SPI Chip...Please Wait\n");
    if (erase_failed(erase_whole_chip_range(adapter, flash))) return -1;
    if (mode_is(MODE_VERBOSE) || family != 3) {
        print("\nBravo!! Erase Successful!!\n");
        print("Erase Only. Gotta go now.\n");
    }
    if (family != 3 && family != 5) check_autoload_present(adapter, flash);
    return FLASH_NEXT_ADAPTER;
}

void print_written() {
    if (!mode_is(MODE_VERBOSE)) return;
    if (mode_is(MODE_OPT_E))
        print("Erased Successful!!\n\n");
    else
        print("\nFlashed Successful!!\n\n");
}

void print_flashing(const SectionEntry& entry, uint32_t address) {
    print("Flashing %s >> /addr = %8.8lX.. size = %8lx\n", section_name(entry).text, (unsigned long)address,
          (unsigned long)round16(entry.size));
}

int16_t write_failed() {
    print("Flashing failed!!\n");
    return -1;
}

// Where the copies of an own-address section go, and how much of each an
// erase-only run clears.
struct Target {
    int copies;
    uint32_t address[2];
    uint32_t erase_size;
};

Target target_of(AdapterInfo* adapter, FlashInfo* flash, const SectionEntry& entry) {
    Target t{1, {entry.flash_offset, 0}, entry.size};
    const bool dual = image_copies() == 2;
    if (section_named(entry, "FIRMWARE")) {
        const int second_half = probe_second_half(adapter, flash, 0);
        if (!dual) return t;
        t.copies = 2;
        // The copy in use is overwritten last.
        if (second_half == 1 || second_half == 255) {
            t.address[0] = g_SpiHeader.firmware_2_offset;
            t.address[1] = g_SpiHeader.firmware_1_offset;
        } else {
            t.address[0] = g_SpiHeader.firmware_1_offset;
            t.address[1] = g_SpiHeader.firmware_2_offset;
        }
        t.erase_size = spi_header_v2() ? g_SpiHeader.firmware_size : 0x50000;
    } else if (section_named(entry, "DDR_TEST") && dual) {
        t.address[0] = g_SpiHeader.DDR_test_image_offset;
        t.erase_size = spi_header_v2() ? g_SpiHeader.DDR_test_image_size : 0x8000;
    }
    return t;
}

int write_own_address_section(AdapterInfo* adapter, FlashInfo* flash, uint32_t i, uint16_t flags) {
    const SectionEntry entry = g_SectionTable[i];
    const bool verbose = mode_is(MODE_VERBOSE);
    if (mode_is(MODE_OPT_B) && !select_bios_section(entry)) return 0;
    if (family_of(adapter) == 6 && skip_same_autoload(adapter, entry)) return 0;
    if (mode_is(MODE_OPT_X) && !section_named(entry, "FIRMWARE")) {
        if (verbose) print("Skipping %s!!\n\n", section_name(entry).text);
        return 0;
    }
    if (section_is_option_rom(&entry) == 0 && !check_bios_header(adapter, entry)) return 0;

    const Target target = target_of(adapter, flash, entry);
    for (int k = 0; k < target.copies; ++k) {
        const uint32_t address = target.address[k];
        if (verbose)
            print_flashing(entry, address);
        else if (mode_is(MODE_OPT_E))
            print("Erasing section %d\n", (int)i);
        else if (k == 1)
            print("Flashing section %d 2nd copy\n", (int)i);
        else
            print("Flashing section %d\n", (int)i);
        const uint32_t length = round16(mode_is(MODE_OPT_E) ? target.erase_size : entry.size);
        if (program_and_verify(adapter, flash, address, entry.file_offset, length, flags) != 0) return write_failed();
        print_written();
        if (mode_is(MODE_TO_FILE)) continue;
        if (k == 0 && section_named(entry, "FIRMWARE") && update_for_dual(adapter, flash) != 0) s_AreaMoveFailed = true;
    }
    if (!mode_is(MODE_TO_FILE) && section_named(entry, "DDR_TEST") && g_NeedProdBytes) {
        print("CopyProdBytes() ...\n");
        if (CopyProdBytes(adapter, flash) != 0) s_AreaMoveFailed = true;
    }
    return 0;
}

int write_header_relative_section(AdapterInfo* adapter, FlashInfo* flash, uint32_t i, uint32_t kept, uint16_t flags) {
    const SectionEntry& entry = g_SectionTable[i];
    const uint32_t address = entry.flash_offset + g_KeptSections[kept].file_offset;
    if (mode_is(MODE_VERBOSE))
        print_flashing(entry, address);
    else if (mode_is(MODE_OPT_E))
        print("Erasing section %d\n", (int)i);
    else
        print("Flashing section %d\n", (int)i);
    if (program_and_verify(adapter, flash, address, entry.file_offset, round16(entry.size), flags) != 0)
        return write_failed();
    print_written();
    return 0;
}

int section_loop(AdapterInfo* adapter, FlashInfo* flash, uint16_t flags) {
    uint32_t kept = 0;  // the rebuilt header lists the header-relative entries in table order
    for (uint32_t i = 0; i < section_count(); ++i) {
        int result = 0;
        if (own_address(g_SectionTable[i])) {
            result = write_own_address_section(adapter, flash, i, flags);
        } else {
            if (mode_is(MODE_OPT_B)) continue;
            result = write_header_relative_section(adapter, flash, i, kept++, flags);
        }
        if (result != 0) return result;
    }
    return 0;
}

int write_headers(AdapterInfo* adapter, FlashInfo* flash, uint32_t header_length, uint16_t flags) {
    const uint32_t address = g_ImageHeader.image_flash_offset;
    if (mode_is(MODE_VERBOSE))
        print("Flashing Headers >> /addr = %8.8lX.. size = %8lx\n", (unsigned long)address,
              (unsigned long)header_length);
    const uint16_t staged = flags & ~PROGRAM_FROM_FILE;  // the header is in g_ImageBuffer
    if (program_and_verify(adapter, flash, address, 0, header_length, staged) != 0) return write_failed();
    print_written();
    return 0;
}

// Stands in for the flash record of an adapter seen only in AHCI mode: the
// image checks need a geometry, and nothing is written to it.
FlashInfo s_NoFlash;

}  // namespace

uint32_t rebuild_single_header() {
    const uint32_t entry_size = g_ImageHeader.entry_size;
    uint32_t kept = 0;
    uint32_t dropped = 0;
    for (uint32_t i = 0; i < section_count(); ++i) {
        if (own_address(g_SectionTable[i]))
            ++dropped;
        else
            g_KeptSections[kept++] = g_SectionTable[i];
    }

    ImageHeader header = g_ImageHeader;
    const uint32_t header_length = kept * entry_size + IMAGE_HEADER_SIZE;
    header.section_count = kept;
    header.image_length = header_length;
    memset(g_ImageBuffer, 0, header_length);
    for (uint32_t j = 0; j < kept; ++j) {
        g_KeptSections[j].file_offset -= dropped * entry_size;
        memcpy(g_ImageBuffer + IMAGE_HEADER_SIZE + j * entry_size, &g_KeptSections[j], sizeof(SectionEntry));
        header.image_length += round16(g_KeptSections[j].size);
    }
    memcpy(g_ImageBuffer, &header, sizeof header);

    blank_crc_field(g_ImageBuffer);
    uint32_t crc = crc32_update(0xFFFFFFFF, g_ImageBuffer, (uint16_t)header_length);
    // The section data is read from its place in the image file.
    for (uint32_t i = 0; i < section_count(); ++i) {
        const SectionEntry& entry = g_SectionTable[i];
        if (!own_address(entry)) crc = crc_of_file_range(crc, entry.file_offset, round16(entry.size));
    }
    header.crc32 = crc;
    memcpy(g_ImageBuffer, &header, sizeof header);
    return header_length;
}

int full_image_update(AdapterInfo* adapter, FlashInfo* flash, int index, const FlashOptions& options) {
    uint16_t flags = 0;
    s_AreaMoveFailed = false;
    if (flash == nullptr) {
        if (g_AhciMode != 1) {
            print("Skip adapter %d which didn't contain known flash chip\n", index);
            return FLASH_NEXT_ADAPTER;
        }
        s_NoFlash = FlashInfo{};
        flash = &s_NoFlash;
    }

    // A missing or damaged image fails the run; an image made for other
    // adapters only skips this one.
    if (check_hw_config(adapter, g_ImageBuffer) != 0)
        return g_ImageFile.file == nullptr || image_is_damaged() ? -1 : FLASH_NEXT_ADAPTER;
    if (!mode_is(MODE_IMAGE_MISSING) && check_flash_image(adapter, flash, g_ImageBuffer) != 0) return -1;

    if (g_AhciMode == 0) {
        // Decided per adapter: the copy moves bytes of this adapter's old image.
        g_NeedProdBytes =
            needs_prod_bytes(read_current_image_version(adapter, flash, g_ImageHeader.image_flash_offset));
        // Only what this adapter holds may match the incoming version: the
        // scan keeps the old value when it finds no terminator.
        g_CurrentAutoloadVersion = 0;
        read_current_autoload_version(adapter, flash, 0, 0x400);
    }
    autoload_warnings(adapter);

    // Runs that only read the adapter leave a journal alone.
    const bool writes = !mode_is(MODE_OPT_D) && !mode_is(MODE_OPT_R) && g_AhciMode != 1;
    if (writes && replay_journal() != 0) return -1;
    if (!confirm_plain("\nPress \"Y\" to start, other to skip..\n")) {
        print("Flash Cancelled!!\n");
        return FLASH_NEXT_ADAPTER;
    }
    if (mode_is(MODE_OPT_D)) return adapter_information_step(adapter, flash);

    const int family = family_of(adapter);
    if (family == 6 && (mode_is(MODE_OPT_W) || mode_is(MODE_OPT_E))) {
        print("\nAre you sure you want to do erase operation\n");
        if (!confirm_capital_y()) return FLASH_NEXT_ADAPTER;
        print("Do not power off or reboot computer!\n");
    }
    if (g_AhciMode == 1) return 2;

    if (mode_is(MODE_OPT_W)) return whole_chip_erase(adapter, flash);
    if (mode_is(MODE_OPT_R)) {
        // A read-out that did not save the flash is not reported as done.
        if (read_out_flash(adapter, flash) != 0) return FLASH_ADAPTER_FAILED;
        print("Read out SPI Only. Gotta go now.\n");
        return FLASH_NEXT_ADAPTER;
    }
    if (mode_is(MODE_OPT_M)) return loader_patch_write(adapter, flash);

    if (!mode_is(MODE_OPT_B) && !dual_image_is_placeable()) return -1;
    if (options.protect) flags |= PROGRAM_PROTECT;
    // BIOS mode and "-x" leave the AUTOLOAD section unwritten, so the
    // adapter keeps the autoload it has.
    if (family == 5 && !mode_is(MODE_OPT_B) && !mode_is(MODE_OPT_X) && autoload_pre_erase(adapter, flash) != 0)
        return -1;

    g_CurrentImageType = read_current_image_type(adapter, flash, 0x20000);
    // Writing a dual image over areas that were not saved would lose them.
    if (backup_for_dual(adapter, flash) != 0) return -1;

    const bool single = image_copies() == 1;
    uint32_t header_length = single ? rebuild_single_header() : 0;
    if (mode_is(MODE_OPT_A)) {
        const AutoloadOnly done = autoload_only(adapter, flash, flags);
        if (done == AutoloadOnly::written) return FLASH_NEXT_ADAPTER;
        if (done == AutoloadOnly::failed) return FLASH_ADAPTER_FAILED;
        // The autoload pass used g_ImageBuffer for section data.
        if (single) header_length = rebuild_single_header();
    }
    if (mode_is(MODE_OPT_B)) {
        const int result = bios_mode(adapter, flash, flags, options.argc, options.argv);
        if (result != BIOS_BACK_TO_UPDATE) return result;
    }

    if (single && !mode_is(MODE_OPT_B) && write_headers(adapter, flash, header_length, flags) != 0) return -1;
    flags |= PROGRAM_FROM_FILE;
    if (section_loop(adapter, flash, flags) != 0) return -1;
    if (s_AreaMoveFailed) return FLASH_ADAPTER_FAILED;

    if (!mode_is(MODE_VERBOSE)) print(mode_is(MODE_OPT_E) ? "\nErased Successful!!\n" : "\nFlashed Successful!!\n");
    return adapter_information_step(adapter, flash);
}
