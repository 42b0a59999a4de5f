// The autoload rules of the full-image update.
#include "commands/autoload_rules.h"

#include <cstring>

#include "base/globals.h"
#include "base/output.h"
#include "commands/engine.h"
#include "image/image.h"
#include "image/versions.h"

namespace {

uint32_t round16(uint32_t n) { return (n + 15) & ~uint32_t{15}; }

bool spi_header_v2() { return g_SpiHeader.version_num >= 2; }

void print_flashing(const SectionEntry& entry, uint32_t address, uint32_t size) {
    if (mode_is(MODE_VERBOSE))
        print("Flashing %s >> /addr = %8.8lX.. size = %8lx\n", section_name(entry).text, (unsigned long)address,
              (unsigned long)round16(size));
    else
        print(".");
}

// Where family 6 keeps its loader when only the loader is erased.
void loader_place(const SectionEntry& entry, uint32_t* address, uint32_t* size) {
    const bool small = entry.size <= 0x400;
    if (spi_header_v2()) {
        *address = small ? g_SpiHeader.loader0_offset : g_SpiHeader.fw_loader_offset;
        *size = small ? g_SpiHeader.loader0_size : g_SpiHeader.fw_loader_size;
    } else {
        *address = small ? 0x8C000 : 0x8D000;
        *size = small ? 0x1000 : 0x3000;
    }
}

}  // namespace

int16_t write_autoload(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, uint32_t file_offset, uint32_t length,
                       uint16_t flags) {
    if (mode_is(MODE_VERBOSE))
        print("Flashing Autoload\n");
    else
        print(".");
    return program_and_verify(adapter, flash, address, file_offset, length, flags);
}

void autoload_warnings(AdapterInfo* adapter) {
    if (!mode_is(MODE_OPT_W) && !mode_is(MODE_OPT_E)) return;
    if (mode_is(MODE_OPT_W)) print("\nWarning!! Whole Chip erase will erase autoload!\n");
    if (mode_is(MODE_OPT_E)) print("\nWarning!! Erase command might erase autoload!\n");
    if (family_of(adapter) == 6) print("Tulvo might not work without autoload!\n\n");
}

int autoload_pre_erase(AdapterInfo* adapter, FlashInfo* flash) {
    const uint32_t count = g_ImageHeader.section_count < MAX_SECTIONS ? g_ImageHeader.section_count : MAX_SECTIONS;
    const bool verbose = mode_is(MODE_VERBOSE);
    int found = -1;
    for (uint32_t i = 0; i < count; ++i) {
        const SectionEntry& entry = g_SectionTable[i];
        if (section_named(entry, "AUTOLOAD")) {
            found = (int)i;
            if (verbose) {
                print("Found AUTOLOAD, erasing.....!!\n");
                print("Erasing %s >> /addr = %8.8lX.. size = %8lx\n", section_name(entry).text,
                      (unsigned long)entry.flash_offset, (unsigned long)round16(entry.size));
            } else {
                print("Erasing section %d\n", (int)i);
            }
            // Raised as the section's write is: the bytes it will cover are
            // erased with the rest, and need no second erase then.
            if (erase_failed(adapter->ops.op_erase_range(adapter, flash, entry.flash_offset, round16(entry.size))))
                return -1;
        }
        // Some devices must lose their old autoload words whatever the image holds.
        if (i == 0 && is_plain_index_device(find_device_family(adapter->device_id)->device_id)) {
            if (verbose) {
                print("Always erasing AUTOLOAD, erasing.....!!\n");
                print("Erasing >> /addr = 0x0.. size = 0x20\n");
            }
            if (erase_failed(adapter->ops.op_erase_range(adapter, flash, 0, 0x20))) return -1;
        }
    }
    // The autoload goes in last, after everything it points at.
    if (found >= 0) {
        SectionEntry moved = g_SectionTable[found];
        g_SectionTable[found] = g_SectionTable[count - 1];
        g_SectionTable[count - 1] = moved;
    }
    return 0;
}

AutoloadOnly autoload_only(AdapterInfo* adapter, FlashInfo* flash, uint16_t flags) {
    const uint32_t count = g_ImageHeader.section_count < MAX_SECTIONS ? g_ImageHeader.section_count : MAX_SECTIONS;
    const bool loader_erase = family_of(adapter) == 6 && mode_is(MODE_OPT_E);
    flags |= PROGRAM_FROM_FILE;
    bool found = false;
    bool failed = false;
    for (uint32_t i = 0; i < count; ++i) {
        const SectionEntry& entry = g_SectionTable[i];
        uint32_t address = entry.flash_offset;
        uint32_t size = entry.size;
        if (section_named(entry, "AUTOLOAD")) {
            if (loader_erase) {
                address = spi_header_v2() ? g_SpiHeader.autoload_offset : 0;
                size = spi_header_v2() ? g_SpiHeader.autoload_size : 0x1000;
            }
            print_flashing(entry, address, size);
            failed |= write_autoload(adapter, flash, address, entry.file_offset, round16(size), flags) != 0;
            found = true;
        } else if (section_named(entry, "BOOT_HDR")) {
            if (loader_erase) loader_place(entry, &address, &size);
            print_flashing(entry, address, size);
            failed |= program_and_verify(adapter, flash, address, entry.file_offset, round16(size), flags) != 0;
        }
    }
    if (!found) {
        print("Didn't find suitable autoload\n");
        return AutoloadOnly::not_found;
    }
    // A write that did not verify must not leave the run looking successful.
    return failed ? AutoloadOnly::failed : AutoloadOnly::written;
}

bool skip_same_autoload(AdapterInfo*, const SectionEntry& entry) {
    if (!section_named(entry, "AUTOLOAD")) return false;
    if (mode_is(MODE_OPT_E)) return true;
    if (g_IncomingAutoloadVersion != g_CurrentAutoloadVersion) return false;
    if (mode_is(MODE_VERBOSE)) print("Autoload is the same version.  Skipping\n");
    return true;
}
