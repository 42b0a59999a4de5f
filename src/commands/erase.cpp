// The erase command.
#include "commands/erase.h"

#include "families/adapter_table.h"
#include "families/display.h"
#include "flash/journal.h"
#include "flash/engine.h"
#include "base/globals.h"
#include "base/options.h"
#include "base/output.h"
#include "base/run.h"
#include "commands/backup.h"
#include "commands/result.h"
#include "commands/update/plan_record.h"

namespace {

struct EraseRange {
    unsigned long bottom;
    unsigned long top;
};

// The whole flash without "-off" and "-size". "-off" gives the first address
// and "-size" the length (one sector when not given); "-size" alone starts at
// 0. Anything but whole sectors inside the flash is refused (returns 0).
int select_range(const FlashInfo* flash, bool has_off, unsigned long off, unsigned long size,
                 EraseRange* range) {
    unsigned long sector = flash->sector_size;
    unsigned long flash_size = flash->size;
    // Without a sector geometry the loop below could never reach its bottom.
    if (sector == 0 || flash_size % sector != 0) return 0;
    if (!has_off && size == 0) {
        *range = {0, flash_size};
        return 1;
    }
    if (!has_off) off = 0;
    if (size == 0) size = sector;
    if (off % sector != 0 || size % sector != 0 || off > flash_size || size > flash_size - off) return 0;
    *range = {off, off + size};
    return 1;
}

}  // namespace

int erase_command(int argc, char** argv) {
    if (argc < 2 || argv[1] == nullptr || argv[1][0] != '-') return -1;
    if (!has_argument(argc, argv, "-erase")) return -1;

    uint32_t off = 0;
    uint32_t size = 0;
    int adapter_index = 0;
    uint32_t device_id = 0;
    int chip_select = 0;
    const OptionValue off_found = read_hex_option(argc, argv, "-off", &off);
    const OptionValue size_found = read_hex_option(argc, argv, "-size", &size);
    // A value that cannot be read erases nothing: the default would pick
    // another range or adapter than the one meant.
    if (refuse_unreadable(off_found, argc, argv, "-off") || refuse_unreadable(size_found, argc, argv, "-size") ||
        refuse_unreadable(read_decimal_option(argc, argv, "-aid", &adapter_index), argc, argv, "-aid") ||
        refuse_unreadable(read_hex_option(argc, argv, "-did", &device_id), argc, argv, "-did") ||
        refuse_unreadable(read_decimal_option(argc, argv, "-cs", &chip_select), argc, argv, "-cs")) {
        exit_program(1);
    }
    if (has_argument(argc, argv, "-y")) mode_set(MODE_ASSUME_YES);
    const bool off_given = off_found == VALUE_READ;

    if (adapter_index >= 2) {
        print("Adapter Id must below 2!!\n");
        return RESULT_FAILED;
    }
    // "-size 0" would otherwise fall back to a default range.
    if (size_found == VALUE_READ && size == 0) {
        print("Erase size 0 is an empty range!!\n");
        return RESULT_FAILED;
    }
    AdapterInfo* adapter =
        single_adapter(device_id, adapter_index, "This action is not allowed for multi-adapters!!\n");
    if (adapter == nullptr) return RESULT_FAILED;
    run_begin(int(adapter - g_AdapterTable), ASKED_ERASE);
    print_adapter_info(adapter, adapter_index, 0);

    // The flash and the range are checked before the question, so a refused
    // one asks nothing.
    FlashInfo* flash = flash_for_chip_select(adapter, chip_select);
    if (flash == nullptr) return no_related_flash(adapter);
    EraseRange range{};
    if (!select_range(flash, off_given, off, size, &range)) {
        print("Erase range must be whole sectors of %lX bytes inside the flash of %lX bytes!!\n",
              (unsigned long)flash->sector_size, (unsigned long)flash->size);
        return RESULT_FAILED;
    }

    // A kept journal may hold the only copy of a sector this would erase.
    const uint32_t bottom = (uint32_t)range.bottom, length = (uint32_t)(range.top - range.bottom);
    if (replay_journal(adapter, flash) != 0 || check_kept(adapter, flash, bottom, length) != 0)
        return -1;
    if (!confirm_plain("Press \"Y\" to start, other to skip..\n")) {
        print("Erase Cancelled!!\n");
        return RESULT_DECLINED;
    }
    print("Erasing...\n");
    if (keep_write(adapter, flash, KEPT_ERASE, bottom, length, 0, 0) != 0) return -1;

    // Top down, one sector at a time; each prints its "Erase at" line.
    int result = 0;
    for (unsigned long top = range.top; top > range.bottom && result == 0;) {
        top -= flash->sector_size;
        result = erase_flash(adapter, flash, (uint32_t)top, flash->sector_size, WRITE_ERASE, flash->sector_size);
    }
    return drop_write(adapter, flash, result) == 0 ? 0 : -1;
}
