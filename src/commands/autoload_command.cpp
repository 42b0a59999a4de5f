// The autoload get and set commands.
#include "commands/autoload_command.h"

#include <cstdio>
#include <cstring>

#include "families/adapter_table.h"
#include "flash/journal.h"
#include "flash/engine.h"
#include "base/globals.h"
#include "base/image_stream.h"
#include "base/options.h"
#include "base/output.h"
#include "base/run.h"
#include "commands/autoload.h"
#include "commands/backup.h"
#include "commands/result.h"
#include "commands/update/plan_record.h"
#include "base/crc32.h"
#include "image/image.h"
#include "image/image_file.h"

namespace {

// The autoload data lies within this much of the flash start.
constexpr uint32_t AUTOLOAD_AREA = 0x4000;
constexpr uint32_t AUTOLOAD_END = 0xFFFFFFFF;
constexpr uint32_t VERIFY_PIECE = 512;

// The word after the command must be "autoload".
bool names_autoload(int argc, char** argv, const char* command) {
    for (int i = 1; i + 1 < argc && argv[i] != nullptr; ++i) {
        if (strcmp(argv[i], command) == 0)
            return argv[i + 1] != nullptr && same_ignoring_case(argv[i + 1], "autoload");
    }
    return false;
}

// The file name is the third argument, used only when the name field holds it.
void take_file_name(int argc, char** argv) {
    if (argc <= 3 || argv[3] == nullptr || strlen(argv[3]) >= sizeof g_ImageFile.name) return;
    strcpy(g_ImageFile.name, argv[3]);
}

int get_autoload(AdapterInfo* adapter, FlashInfo* flash, int argc, char** argv, uint32_t address) {
    run_working();
    if (adapter->ops.op_read(adapter, flash, address, g_ImageBuffer, AUTOLOAD_AREA) != 0) {
        print("Flash read failed at %lX\n", (unsigned long)address);
        return RESULT_FAILED;
    }
    if (load_u32(g_ImageBuffer) != AUTOLOAD_SIGNATURE) {
        print("No autoload data.\n");
        return RESULT_FAILED;
    }
    uint32_t length = 0;
    for (uint32_t at = 0; at < AUTOLOAD_AREA; at += 4) {
        if (load_u32(&g_ImageBuffer[at]) == AUTOLOAD_END) {
            length = at + 4;
            break;
        }
    }
    if (length == 0) {
        print("autoload data is invalid, no EOF.\n");
        return RESULT_FAILED;
    }
    g_ImageFile.size = length;
    return save_autoload_file(argc, argv);
}

// Compares the flash with the data in small pieces: the data may fill the
// whole image buffer, so there is no room beside it for a full read-back.
bool flash_holds(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, const uint8_t* data, uint32_t length) {
    alignas(4) uint8_t read_back[VERIFY_PIECE];
    for (uint32_t done = 0; done < length;) {
        uint32_t n = length - done < VERIFY_PIECE ? length - done : VERIFY_PIECE;
        memset(read_back, 0, n);
        if (adapter->ops.op_read(adapter, flash, address + done, read_back, n) != 0) {
            print("Flash read failed at %lX\n", (unsigned long)(address + done));
            return false;
        }
        if (memcmp(read_back, data + done, n) != 0) return false;
        done += n;
    }
    return true;
}

// What autoload data needs and the file lacks: the signature word first
// and an end word, as -eget saves it; null when it has both. Anything else
// would leave the adapter without an autoload it can read.
const char* missing_autoload_part(const uint8_t* data, uint32_t length) {
    if (length < 4 || load_u32(data) != AUTOLOAD_SIGNATURE) return "signature";
    for (uint32_t at = 4; at + 4 <= length; at += 4) {
        if (load_u32(data + at) == AUTOLOAD_END) return nullptr;
    }
    return "end word";
}

int set_autoload(AdapterInfo* adapter, FlashInfo* flash, int argc, char** argv, uint32_t address) {
    load_autoload_file(argc, argv, g_ImageBuffer);
    uint32_t length = g_ImageFile.size;
    if (const char* missing = missing_autoload_part(g_ImageBuffer, length)) {
        print("%s has no autoload %s!!\n", g_ImageFile.name, missing);
        return RESULT_FAILED;
    }
    if (check_kept(adapter, flash, address, length) != 0) return RESULT_FAILED;
    if (has_argument(argc, argv, "-y")) mode_set(MODE_ASSUME_YES);
    if (!confirm_plain("Press \"Y\" to start, other to skip..\n")) {
        print("Flash Cancelled!!\n");
        return RESULT_DECLINED;
    }
    if (keep_write(adapter, flash, KEPT_WRITE, address, length, ~crc32_update(0xFFFFFFFF, g_ImageBuffer, (uint16_t)length),
                   length) != 0)
        return RESULT_FAILED;
    int result = drop_write(adapter, flash, adapter->ops.op_update(adapter, flash, address, g_ImageBuffer, length, nullptr));
    // A byte that did not read back is the comparison's to report.
    if (result != 0 && result != WRITE_VERIFY_FAILED) {
        // The flash may now hold part of the data, or an erased sector.
        print("Flash write failed (%d)\n", result);
        print("done\n");
        return RESULT_FAILED;
    }
    print("Verifying\n");
    const bool same = flash_holds(adapter, flash, address, g_ImageBuffer, length);
    print(same ? "Data comparison succeeded\n" : "Data comparison failed\n");
    print("done\n");
    return same ? RESULT_DONE : RESULT_FAILED;
}

}  // namespace

int autoload_command(int argc, char** argv) {
    const bool get = has_argument(argc, argv, "-eget");
    if (!get && !has_argument(argc, argv, "-eset")) return -1;
    if (!names_autoload(argc, argv, get ? "-eget" : "-eset")) {
        print("one or more arguments are required!!\n");
        return RESULT_USAGE;
    }
    return autoload_get_set(argc, argv, 0);
}

int autoload_get_set(int argc, char** argv, uint32_t address) {
    int adapter_index = 0;
    uint32_t device_id = 0;
    const OptionValue aid = read_decimal_option(argc, argv, "-aid", &adapter_index);
    const OptionValue did = read_hex_option(argc, argv, "-did", &device_id);
    // Setting writes the flash, so a value it cannot read ends the run;
    // getting only reads it and keeps the defaults.
    if (!has_argument(argc, argv, "-eget") &&
        (refuse_unreadable(aid, argc, argv, "-aid") || refuse_unreadable(did, argc, argv, "-did"))) {
        exit_program(1);
    }
    if (adapter_index >= 2) {
        print("Adapter Id must below 2!!\n");
        return RESULT_FAILED;
    }
    if (device_id == 0) {
        print("-did is required, use it to assign device id!!\n");
        return RESULT_USAGE;
    }
    // A negative index would make the lookup search by family instead.
    if (adapter_index < 0 || count_matching_adapters(device_id) <= adapter_index) {
        print("Adapter %d is not exist!!\n", adapter_index);
        return RESULT_FAILED;
    }
    AdapterInfo* adapter = get_adapter((int)device_id, adapter_index);
    run_begin(int(adapter - g_AdapterTable), has_argument(argc, argv, "-eget") ? ASKED_AUTOLOAD_GET : ASKED_AUTOLOAD_SET);
    FlashInfo* flash = flash_for_chip_select(adapter, 0);
    if (flash == nullptr) return no_related_flash(adapter);

    if (has_argument(argc, argv, "-eget")) {
        if (!names_autoload(argc, argv, "-eget")) return -1;
        return get_autoload(adapter, flash, argc, argv, address);
    }
    if (!names_autoload(argc, argv, "-eset")) return -1;
    // A kept journal may hold the only copy of the sector this writes. The
    // replay goes first: it works through the image buffer.
    if (replay_journal(adapter, flash) != 0) exit_program(1);
    return set_autoload(adapter, flash, argc, argv, address);
}

int save_autoload_file(int argc, char** argv) {
    take_file_name(argc, argv);
    FILE* file = open_image_stream(g_ImageFile.name, "wb");
    if (file == nullptr) {
        print("File %s could not be created!!\n", g_ImageFile.name);
        return RESULT_FAILED;
    }
    // The data is at most 16 KB and may sit in the stream's buffer until the
    // close: only a close that worked puts the file on disk.
    bool written = fwrite(g_ImageBuffer, 1, g_ImageFile.size, file) == g_ImageFile.size;
    if (fclose(file) != 0) written = false;
    print(written ? "\ncomplete!!\n" : "Write failed \n");
    return written ? RESULT_DONE : RESULT_FAILED;
}

void load_autoload_file(int argc, char** argv, uint8_t* buffer) {
    take_file_name(argc, argv);
    if (open_image_file(&g_ImageFile) != 0) exit_program(1);
    uint32_t length = g_ImageFile.size;
    if (length > AUTOLOAD_AREA) {
        print("Error - Image too big %d.(Must < %d)\n", (int)length, (int)AUTOLOAD_AREA);
        exit_program(1);
    }
    FILE* file = g_ImageFile.file;
    if (seek_image_stream(file, 0, SEEK_SET) != 0 || fread(buffer, 1, length, file) != length) {
        print("Error - could not read %s\n", g_ImageFile.name);
        exit_program(1);
    }
    fclose(file);
    g_ImageFile.file = nullptr;
    print("Autoload image size = 0x%x\n", (unsigned)length);
}
