// The flash command: chooses the adapters, prepares each one (image file,
// reports, flash record) and hands it to the way of writing.
#include "commands/flash_command.h"

#include <cstdio>
#include <cstring>

#include "flash/records.h"
#include "families/discovery.h"
#include "families/display.h"
#include "base/globals.h"
#include "base/options.h"
#include "base/output.h"
#include "base/run.h"
#include "commands/update/full_image.h"
#include "commands/result.h"
#include "commands/single_file.h"
#include "image/image.h"
#include "image/option_rom.h"

uint16_t g_ForcedDeviceId;

namespace {

bool has_option(int argc, char** argv, const char* name) { return find_option(argc - 1, argv + 1, name) >= 0; }

// A device identifier wider than 16 bits names no device; taking its low
// half would pick another adapter than the one meant.
OptionValue read_device_id(int argc, char** argv, const char* option, uint16_t* device_id) {
    uint32_t value = 0;
    OptionValue found = read_hex_option(argc, argv, option, &value);
    if (found != VALUE_READ) return found;
    if (value > 0xFFFF) return VALUE_UNREADABLE;
    *device_id = (uint16_t)value;
    return VALUE_READ;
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

// Protecting needs a driver that protects, and a real chip: the device
// file of "-o" has nothing to protect.
bool can_protect(const AdapterInfo* adapter) { return adapter->ops.op_protect != nullptr; }

// "-p" is refused before anything is written when one of the adapters to
// write cannot protect its flash. Runs that program nothing of the file
// have nothing to protect: the letters w and e of a single file, and with
// -newImg the letters w, d and r and the loader patch, written unprotected.
bool refuse_protect(const FlashOptions& options, int count, bool full_image) {
    const uint32_t unprotected =
        full_image ? MODE_OPT_W | MODE_OPT_D | MODE_OPT_R | MODE_OPT_M : MODE_OPT_W | MODE_OPT_E;
    if (!options.protect || mode_is(unprotected)) return false;
    for (int index = 0; index < count; ++index) {
        if (options.adapter_index >= 0 && index != options.adapter_index) continue;
        const AdapterInfo* adapter = get_adapter(g_ForcedDeviceId, index);
        if (adapter == nullptr || adapter->flash_count == 0 || can_protect(adapter)) continue;
        print("Adapter %d cannot protect its flash, -p is refused!!\n", index);
        return true;
    }
    return false;
}

}  // namespace

int16_t flash_command(int argc, char** argv) {
    FlashOptions options{0, false, 3, false, -1, argc, argv};
    g_ForcedDeviceId = 0;
    // A value that cannot be read stops the command before anything is
    // written: the default would write another offset or another adapter.
    // The codename help screen gives a raw file's device identifier with
    // "-did", as the backup and erase commands take it.
    const char* id_option =
        !has_option(argc, argv, "-forcedid") && has_option(argc, argv, "-raw") ? "-did" : "-forcedid";
    if (refuse_unreadable(read_device_id(argc, argv, id_option, &g_ForcedDeviceId), argc, argv, id_option) ||
        refuse_unreadable(read_hex_option(argc, argv, "-off", &options.offset), argc, argv, "-off")) {
        return -1;
    }
    if (has_option(argc, argv, "-raw")) {
        if (g_ForcedDeviceId == 0) {
            print("You must assign device id to update raw file!!\n");
            return -1;
        }
        options.raw = true;
    }
    if (refuse_unreadable(read_decimal_option(argc, argv, "-cs", &options.chip_select), argc, argv, "-cs"))
        return -1;

    if (g_ImageFile.name[0] == '\0') return -1;

    options.protect = has_option(argc, argv, "-p");
    const OptionValue aid = read_decimal_option(argc, argv, "-aid", &options.adapter_index);
    if (refuse_unreadable(aid, argc, argv, "-aid")) return -1;
    g_FlashOptions = options;

    if (g_ForcedDeviceId != 0) g_ImageFile.device_id = g_ForcedDeviceId;
    const int count = count_adapters(g_ForcedDeviceId);
    if (count == 0) {
        print("No adapter found!!\n");
        return -1;
    }
    // An index that names no adapter would write nothing and say nothing.
    if (aid == VALUE_READ && (options.adapter_index < 0 || options.adapter_index >= count)) {
        print("Adapter %d is not exist!!\n", options.adapter_index);
        return -1;
    }
    const bool full_image = has_option(argc, argv, "-newImg");
    if (refuse_protect(options, count, full_image)) return -1;

    int outcome = RESULT_DONE;
    bool worked = false;  // some adapter was written, or asked about (here or at discovery)
    for (int index = 0; index < count; ++index) {
        if (options.adapter_index >= 0 && index != options.adapter_index) continue;
        prepare_image_file(index, options);

        AdapterInfo* adapter = get_adapter(g_ForcedDeviceId, index);
        if (adapter == nullptr) continue;
        run_begin(int(adapter - g_AdapterTable), ASKED_FLASH);
        // Said at discovery's question, and counted in the run's status
        // (exit_program) as the question declined.
        if (adapter->left_alone) {
            worked = true;
            continue;
        }
        if (adapter->flash_count == 0 && !adapter->interface_down) {
            skip_adapter(index);
            run_settle(RESULT_FAILED);
            continue;
        }
        print_adapter_info(adapter, index, 0);
        FlashInfo* flash = flash_for_chip_select(adapter, options.chip_select);
        if (!options.raw) (void)check_bios_on_adapter(adapter, flash);

        const int result = full_image ? full_image_update(adapter, flash, index, options)
                                      : single_file_write(adapter, flash, index, options);
        if (result == FLASH_ADAPTER_SKIPPED) {
            run_settle(RESULT_FAILED);
            continue;
        }
        worked = true;
        if (result == FLASH_ADAPTER_FAILED) {
            outcome = worse_result(outcome, RESULT_FAILED);
            run_settle(RESULT_FAILED);
        } else if (result == FLASH_ADAPTER_DECLINED) {
            outcome = worse_result(outcome, RESULT_DECLINED);
            run_settle(RESULT_DECLINED);
        } else if (result != FLASH_NEXT_ADAPTER) {
            return (int16_t)result;
        } else {
            run_settle(RESULT_DONE);
        }
    }
    // An adapter that failed fails the run, also when later ones succeeded;
    // a run that skipped every adapter did nothing of what was asked.
    return outcome == RESULT_FAILED || !worked ? -1 : (int16_t)outcome;
}
