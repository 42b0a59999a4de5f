// The flash command: chooses the adapters, prepares each one (image file,
// reports, flash record) and hands it to the way of writing.
#include "commands/flash_command.h"

#include <cstdio>
#include <cstring>

#include "adapters/adapter.h"
#include "adapters/discovery.h"
#include "adapters/display.h"
#include "base/globals.h"
#include "base/options.h"
#include "base/output.h"
#include "commands/full_image.h"
#include "commands/single_file.h"
#include "image/image.h"
#include "image/option_rom.h"

uint16_t g_ForcedDeviceId;
FlashOptions g_FlashOptions;

namespace {

// The word after an option, or null when the option is absent or last.
const char* option_value(int argc, char** argv, const char* name) {
    const int i = find_option(argc - 1, argv + 1, name);
    if (i < 0 || i + 2 >= argc) return nullptr;
    return argv[i + 2];
}

bool has_option(int argc, char** argv, const char* name) { return find_option(argc - 1, argv + 1, name) >= 0; }

int digit_value(char c, unsigned base) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    return v >= 0 && (unsigned)v < base ? v : -1;
}

// Reads a whole word as an unsigned number no greater than max; hexadecimal
// words may carry a "0x" prefix. A word with a sign, any other character or
// a value out of range is not read, so the option keeps its default.
bool read_number(const char* text, unsigned base, uint32_t max, uint32_t* out) {
    if (text == nullptr) return false;
    if (base == 16 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text += 2;
    if (*text == '\0') return false;
    uint64_t value = 0;
    for (; *text != '\0'; ++text) {
        const int d = digit_value(*text, base);
        if (d < 0) return false;
        value = value * base + (unsigned)d;
        if (value > max) return false;
    }
    *out = (uint32_t)value;
    return true;
}

// Opens, or checks, the image file for one adapter.
void prepare_image_file(int index, const FlashOptions& options) {
    if (g_ForcedDeviceId == 0) {
        g_ImageFile.device_id = g_AdapterTable[index].device_id;
        (void)open_image_file(&g_ImageFile);  // a missing file leaves MODE_IMAGE_MISSING
    } else if (!options.raw) {
        check_rom_image();  // a bad ROM image ends the program
        print_rom_info();
    } else if (open_image_file(&g_ImageFile) != 0 && !mode_is(MODE_OPT_R)) {
        exit_program(1);
    }
}

}  // namespace

int16_t flash_command(int argc, char** argv) {
    FlashOptions options{0, false, 3, false, -1, argc, argv};
    uint32_t value = 0;
    g_ForcedDeviceId = 0;
    if (read_number(option_value(argc, argv, "-forcedid"), 16, 0xFFFF, &value)) g_ForcedDeviceId = (uint16_t)value;
    if (read_number(option_value(argc, argv, "-off"), 16, 0xFFFFFFFF, &value)) options.offset = value;
    if (has_option(argc, argv, "-raw")) {
        if (g_ForcedDeviceId == 0) {
            print("You must assign device id to update raw file!!\n");
            return -1;
        }
        options.raw = true;
    }
    if (read_number(option_value(argc, argv, "-cs"), 10, 0xFFFF, &value)) options.chip_select = (uint16_t)value;

    if (g_ImageFile.name[0] == '\0') return -1;

    options.protect = has_option(argc, argv, "-p");
    if (read_number(option_value(argc, argv, "-aid"), 10, 0x7FFF, &value)) options.adapter_index = (int16_t)value;
    g_FlashOptions = options;

    if (g_ForcedDeviceId != 0) g_ImageFile.device_id = g_ForcedDeviceId;
    if (count_adapters(g_ForcedDeviceId) == 0) {
        print("No adapter found!!\n");
        return -1;
    }

    const bool full_image = has_option(argc, argv, "-newImg");
    bool any_failed = false;
    for (int index = 0; index < count_adapters(g_ForcedDeviceId); ++index) {
        if (options.adapter_index >= 0 && index != options.adapter_index) continue;
        prepare_image_file(index, options);

        AdapterInfo* adapter = get_adapter(g_ForcedDeviceId, index);
        if (adapter == nullptr) continue;
        if (adapter->flash_count == 0 && !(family_of(adapter) == 6 && g_AhciMode == 1)) {
            print("Skip adapter %d which didn't contain known flash chip\n", index);
            continue;
        }
        print_adapter_info(adapter, index, 0);
        FlashInfo* flash = flash_for_chip_select(adapter, options.chip_select);
        if (!options.raw) (void)check_bios_on_adapter(adapter, flash);

        const int result = full_image ? full_image_update(adapter, flash, index, options)
                                      : single_file_write(adapter, flash, index, options);
        if (result == FLASH_ADAPTER_FAILED) {
            any_failed = true;
        } else if (result != FLASH_NEXT_ADAPTER) {
            return (int16_t)result;
        }
    }
    // An adapter that failed fails the run, also when later ones succeeded.
    return any_failed ? -1 : 0;
}
