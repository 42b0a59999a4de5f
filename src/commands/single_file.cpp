// One file written unchanged into the flash: the single-file write at the
// "-off" offset and the loader patch.
#include "commands/single_file.h"

#include <cstring>

#include "families/family.h"
#include "flash/journal.h"
#include "flash/engine.h"
#include "base/globals.h"
#include "base/options.h"
#include "base/output.h"
#include "commands/engine.h"
#include "commands/update/plan_record.h"
#include "image/image.h"
#include "image/image_file.h"

namespace {

constexpr uint32_t OFFSET_BELOW_END = 0xFFFF0000;  // "64 KB below the end of the flash"
constexpr uint32_t BELOW_END_DISTANCE = 0x10000;

bool fits(uint32_t offset, uint32_t length, uint32_t flash_size) {
    return (uint64_t)offset + length <= flash_size;
}

// The offset at which the file goes, or false when it would end beyond the
// flash. 0xFFFF0000 stands for 64 KB below the end; that place must hold the
// file too, or the write would run past the end of the chip.
bool place_file(const FlashInfo* flash, uint32_t* offset) {
    const uint32_t length = g_ImageFile.size;
    if (fits(*offset, length, flash->size)) return true;
    if (*offset == OFFSET_BELOW_END && flash->size >= BELOW_END_DISTANCE) {
        const uint32_t below_end = flash->size - BELOW_END_DISTANCE;
        if (fits(below_end, length, flash->size)) {
            *offset = below_end;
            return true;
        }
    }
    return false;
}

}  // namespace

int single_file_write(AdapterInfo* adapter, FlashInfo* flash, int index, const FlashOptions& options) {
    // Nothing was opened: writing would put an empty or stale range into the
    // flash and report it as flashed.
    if (g_ImageFile.file == nullptr) {
        if (mode_is(MODE_OPT_R)) print("ROM Image %s not found\n", g_ImageFile.name);
        return -1;
    }
    // The engine needs the chip's geometry; an adapter seen only through its
    // AHCI function has no flash record to write to.
    if (flash == nullptr) return skip_adapter(index);

    // The letter w erases the whole chip and writes nothing of the file, so
    // the file's checks are for a write only.
    uint32_t offset = options.offset;
    if (!mode_is(MODE_OPT_W)) {
        // A sectioned image written unchanged would land over the autoload
        // at offset 0 and pass its read-back; an empty file would pass it
        // with nothing written.
        read_image_head(g_ImageBuffer);
        if (is_image_magic(g_ImageBuffer) == 0) {
            print("%s is a flash image; write it with -newImg\n", g_ImageFile.name);
            return -1;
        }
        if (g_ImageFile.size == 0) {
            print("%s is empty!!\n", g_ImageFile.name);
            return -1;
        }
        if (!place_file(flash, &offset)) {
            print("Offset is over range : %lu!!\n", (unsigned long)options.offset);
            return -1;
        }
    }

    if (mode_is(MODE_OPT_W)) print("\nWarning!! Whole Chip erase will erase autoload!\n");
    print("%s >> /dev_%4.4X/%8.8lX..\n", g_ImageFile.name, (unsigned)adapter->device_id, (unsigned long)offset);
    // A whole-chip erase writes over any interrupted write.
    const bool whole = mode_is(MODE_OPT_W);
    if (replay_journal(adapter, flash) != 0 ||
        check_kept(adapter, flash, whole ? 0 : offset, whole ? flash->size : g_ImageFile.size) != 0)
        return FLASH_ADAPTER_FAILED;
    if (!confirm_plain("Press \"Y\" to start, other to skip..\n")) {
        print("Flash Cancelled!!\n");
        return FLASH_ADAPTER_DECLINED;
    }

    if (whole) return kept_erase_whole_chip(adapter, flash) == 0 ? FLASH_NEXT_ADAPTER : FLASH_ADAPTER_FAILED;

    const uint16_t flags = options.protect ? PROGRAM_PROTECT : 0;
    const int16_t result = erase_program_verify(adapter, flash, offset, flags);
    if (result < 0) return FLASH_ADAPTER_FAILED;
    if (result == 0) {
        if (has_capability(adapter, CAP_AUTOLOAD_FIRST) && offset == 0)
            print("\nAUTOLOAD flashed successful!!\n");
        else
            print("\nBIOS flashed successful!!\n");
    }
    return FLASH_NEXT_ADAPTER;
}

const char* loader_patch_given() { return file_given(g_FlashOptions.argc, g_FlashOptions.argv, "-m"); }

int loader_patch_write(AdapterInfo* adapter, FlashInfo* flash) {
    print("Enter Loader Patch mode \n");
    const char* name = loader_patch_given();
    if (name == nullptr) return -1;  // refused before the question
    // A name longer than the scratch text could not be opened as given.
    if (strlen(name) >= sizeof g_ScratchText) {
        print("Incoming file not found %s\n", name);
        exit_program(1);
    }
    strcpy(g_ScratchText, name);
    print("Flashing Loader Patch from file \n");
    if (program_file(adapter, flash, LOADER_PATCH_ADDRESS, 0, PROGRAM_FROM_FILE) != 0) {
        print("Flashing Loader Patch from file failed!!\n");
        return -1;
    }
    print("\nFlashed Successful!!\n");
    return 0;
}
