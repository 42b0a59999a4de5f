// BIOS mode and option ROM sections.
#include "commands/update/bios_mode.h"

#include <cstring>

#include "families/family.h"
#include "flash/engine.h"
#include "base/globals.h"
#include "base/options.h"
#include "base/output.h"
#include "commands/engine.h"
#include "commands/update/plan_record.h"
#include "image/image.h"

namespace {

constexpr uint32_t BIOS_HEADER_ID_OFFSET = 0x22;

bool spi_header_v2() { return g_SpiHeader.version_num >= 2; }

// The controller function whose option ROM a slot holds.
void print_function(uint32_t address) {
    switch (address) {
        case 0x8000: print("HXI?\n"); break;
        case 0x18000: print("NVMHCI?\n"); break;
        case 0x98000: print("AHCI?\n"); break;
        default: print("Unidentified function at address = 0x%x?\n", (unsigned)address); break;
    }
}

bool ask(void) {
    if (confirm_plain("Press \"Y\" to start, other to skip..\n")) return true;
    print("Flash Cancelled!!\n");
    return false;
}

// Asks about the slot at address; the single BIOS of a version-2 header has
// an opening of its own.
bool ask_about(const char* single_opening, const char* slot_opening, uint32_t address) {
    if (spi_header_v2() && address == g_SpiHeader.bios_offset) {
        print("%s", single_opening);
    } else {
        print("%s", slot_opening);
        print_function(address);
    }
    return ask();
}

int erase_bios_slots(AdapterInfo* adapter, FlashInfo* flash) {
    const uint32_t start = spi_header_v2() ? g_SpiHeader.bios_offset : 0;
    const uint32_t size = spi_header_v2() ? g_SpiHeader.bios_size : BIOS_SLOT_SIZE;
    // 64-bit so that a slot near the top of the address space cannot wrap.
    for (uint64_t address = start; address < flash->size; address += BIOS_SLOT_SIZE) {
        const uint32_t at = (uint32_t)address;
        if (bios_present_at(adapter, flash, at) == 0 &&
            ask_about("Do you want Erase BIOS?\n", "Do you want Erase BIOS for ", at)) {
            if (keep_write(adapter, flash, KEPT_ERASE, at, size, 0, 0) != 0 ||
                erase_failed(drop_write(adapter, flash, adapter->ops.op_erase_range(adapter, flash, at, size))))
                return -1;
            print("Bravo!! Erase Successful!!\n");
        }
        if (spi_header_v2()) return 0;  // one BIOS only
    }
    return 0;
}

}  // namespace

int bios_present_at(AdapterInfo* adapter, FlashInfo* flash, uint32_t address) {
    uint8_t* buffer = adapter->work_buffer;
    if (buffer == nullptr || adapter->ops.op_read(adapter, flash, address, buffer, 16) != 0) {
        print("Read BIOS failed\n");
        return 1;
    }
    return buffer[0] == 0x55 && buffer[1] == 0xAA ? 0 : 1;
}

const char* bios_file_given(int argc, char** argv) { return file_given(argc, argv, "-b"); }

uint32_t bios_file_address() {
    if (spi_header_v2()) return g_SpiHeader.bios_offset;
    return mode_is(MODE_OPT_U) ? 0x8000 : 0x18000;
}

int bios_mode(AdapterInfo* adapter, FlashInfo* flash, uint16_t flags, int argc, char** argv) {
    if (mode_is(MODE_OPT_E)) return erase_bios_slots(adapter, flash);

    const char* name = bios_file_given(argc, argv);
    if (name == nullptr) return BIOS_BACK_TO_UPDATE;
    // A name cut to fit would open some other file.
    if (strlen(name) >= sizeof g_ScratchText) {
        print("Incoming file not found %s\n", name);
        print("Flashing BIOS from file failed!!\n");
        return -1;
    }
    strcpy(g_ScratchText, name);
    print("Flashing BIOS from file \n");
    flags |= PROGRAM_FROM_FILE;
    if (program_file(adapter, flash, bios_file_address(), 0, flags) != 0) {
        print("Flashing BIOS from file failed!!\n");
        return -1;
    }
    print("\nFlashed Successful!!\n");
    return 0;
}

bool select_bios_section(const SectionEntry& entry) {
    if (section_is_option_rom(&entry) != 0) return false;
    return ask_about("Do you want Flash BIOS?\n", "Do you want Flash BIOS for ", entry.flash_offset);
}

bool check_bios_header(AdapterInfo* adapter, const SectionEntry& entry) {
    read_image_piece(g_ImageBuffer, entry.file_offset);
    const uint16_t id =
        (uint16_t)(g_ImageBuffer[BIOS_HEADER_ID_OFFSET] | g_ImageBuffer[BIOS_HEADER_ID_OFFSET + 1] << 8);
    const uint16_t device_id = g_ImageFile.device_id;
    const bool lenient = has_capability(adapter, CAP_LENIENT_BIOS_HEADER);
    if (has_capability(adapter, CAP_ANY_BIOS_HEADER) || id == device_id) return true;
    if (lenient && !known_device(id)) {
        print("Warning! BIOS header is not supported\n");
        print("BIOS will not be flashed!\n");
        print("Incoming BIOS Header is 0x%x\n", (unsigned)id);
        print("Current Device ID is 0x%x\n", (unsigned)device_id);
        return false;
    }
    print("Warning! BIOS header and Device ID don't match\n");
    print("Incoming BIOS Header is 0x%x\n", (unsigned)id);
    print("Current Device ID is    0x%x\n", (unsigned)device_id);
    return lenient;
}
