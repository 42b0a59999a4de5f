// Matching an image's "HW_CONFIG" block against the adapters present.
#include "image/hw_config.h"

#include <cstdlib>
#include <cstring>

#include "families/adapter_table.h"
#include "base/output.h"
#include "image/image.h"

// Decides whether the open image supports the device in g_ImageFile.device_id. The magic, CRC and
// table shape are checked before the section entries are copied into the shared table. Each block
// whose name begins with HW_CONFIG is then scanned as text, and its table entry must be filled
// first because the scan takes the size from there. A vendor counts when an adapter in
// g_AdapterTable carries it. The first block without a match refuses the image.
uint8_t check_hw_config(AdapterInfo*, uint8_t* buffer) {
    // Without an open image the head reads as zeros, which no magic matches.
    read_image_head(buffer);
    memcpy(&g_ImageHeader, buffer, sizeof g_ImageHeader);
    if (is_image_magic(g_ImageHeader.magic) != 0) {
        print("failed signature2\n");
        return 0xFF;
    }
    if (image_crc_matches(&g_ImageHeader) != 0) {
        print("failed CRC\n");
        return 0xFF;
    }
    if (check_section_table_shape(&g_ImageHeader) != 0) return 0xFF;

    for (uint32_t i = 0; i < g_ImageHeader.section_count; ++i) {
        SectionEntry& entry = g_SectionTable[i];
        memcpy(&entry, buffer + IMAGE_HEADER_SIZE + SECTION_ENTRY_SIZE * i, sizeof entry);
        if (memcmp(entry.name, "HW_CONFIG", 9) != 0) continue;
        read_image_piece(buffer, entry.file_offset);
        uint8_t result = parse_hw_config(i, buffer);
        // The block was read over the head in the same buffer, and the next entry is copied from
        // the head.
        read_image_head(buffer);
        if (result != 0) {
            print("Input ROM didn't support current adapter.\n");
            return 0xFF;
        }
    }
    return 0;
}

static bool vendor_present(unsigned long vendor) {
    for (int i = 0; i < g_AdapterCount; ++i) {
        if (g_AdapterTable[i].vendor_id == vendor) return true;
    }
    return false;
}

// A VENDOR_ID line naming a vendor that is present arms the next DEVICE_ID_LIST. With vendor
// 0x1234 present and device_id 0x5678, "VENDOR_ID = 1234" is read at p = 12, then "DEVICE_ID_LIST
// = 9ABC,5678" gives 0x9ABC, steps over the comma and returns 0 at 0x5678.
uint8_t parse_hw_config(uint32_t index, const uint8_t* block) {
    if (index >= MAX_SECTIONS) return 0xFF;
    uint32_t size = g_SectionTable[index].size;
    if (size > HW_CONFIG_BUFFER_SIZE - 1) print("JL buf size too small, need %d bytes\n", (int)size);

    // A longer block is cut to the buffer; the NUL after it stops every
    // number conversion at the end of the copy.
    char text[HW_CONFIG_BUFFER_SIZE];
    uint32_t n = size < HW_CONFIG_BUFFER_SIZE - 1 ? size : HW_CONFIG_BUFFER_SIZE - 1;
    memcpy(text, block, n);
    text[n] = '\0';

    auto at = [&](uint32_t p, const char* token) {
        size_t length = strlen(token);
        return p + length <= n && memcmp(text + p, token, length) == 0;
    };
    auto value_at = [&](uint32_t p) { return strtoul(text + p, nullptr, 16); };

    bool vendor_matched = false;
    unsigned long vendor = 0;
    uint32_t p = 0;
    while (p < n) {
        if (at(p, "[END]")) return 0xFF;
        if (at(p, "VENDOR_ID = ")) {
            // Each vendor line starts afresh, so an earlier match does not carry over to it.
            vendor_matched = false;
            p += 12;
            while (p < n && !at(p, "\r\n")) {
                if (text[p] == ',') {
                    p += 1;
                    continue;
                }
                unsigned long value = value_at(p);
                if (vendor_present(value)) {
                    vendor_matched = true;
                    vendor = value;
                }
                // The scan takes IDs as four hex digits, which lands it on the comma or line end
                // where strtoul stopped.
                p += 4;
            }
            continue;
        }
        if (vendor_matched && at(p, "DEVICE_ID_LIST = ")) {
            // A vendor line covers one device list; another list needs a new VENDOR_ID line.
            vendor_matched = false;
            p += 17;
            while (p < n && !at(p, "\r\n")) {
                if (text[p] == ',') {
                    p += 1;
                    continue;
                }
                unsigned long value = value_at(p);
                if (value == g_ImageFile.device_id) {
                    print("ROM support VID %X DevID %X\n", (unsigned)vendor, (unsigned)value);
                    return 0;
                }
                p += 4;
            }
            p += 1;
            continue;
        }
        p += 1;
    }
    return 0xFF;
}
