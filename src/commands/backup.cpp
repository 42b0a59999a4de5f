// The backup command: one adapter's flash range into a plain file.
#include "commands/backup.h"

#include <cstdio>
#include <cstring>

#include "families/adapter_table.h"
#include "families/display.h"
#include "base/globals.h"
#include "base/image_stream.h"
#include "base/options.h"
#include "base/output.h"
#include "base/run.h"
#include "commands/result.h"
#include "image/option_rom.h"

namespace {

constexpr uint32_t PIECE_SIZE = 512;
// On a terminal the progress line comes at most once per 4 KiB, as a write's.
constexpr uint32_t PROGRESS_STEP = 4096;
constexpr int NAME_SIZE = 128;

uint16_t load_u16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }

// The option ROM at flash address 0: 0x55 0xAA, then a PCI data structure
// that says "PCIR" or carries our first vendor identifier. Its length in
// bytes, or 0 when there is no usable ROM.
uint32_t option_rom_length(AdapterInfo* adapter, FlashInfo* flash) {
    if (check_bios_on_adapter(adapter, flash) != 0) return 0;
    uint8_t header[64];
    if (adapter->ops.op_read(adapter, flash, 0, header, sizeof header) != 0) return 0;
    if (header[0] != 0x55 || header[1] != 0xAA) return 0;
    uint8_t pci_data[24];
    if (adapter->ops.op_read(adapter, flash, load_u16(&header[0x18]), pci_data, sizeof pci_data) != 0) return 0;
    if (memcmp(pci_data, "PCIR", 4) != 0 && load_u16(&pci_data[4]) != FIRST_VENDOR_ID) return 0;
    // Byte 0x34 holds the length of a ROM too long for the byte at 2.
    return (header[0x34] != 0 ? header[0x34] : header[2]) * PIECE_SIZE;
}

bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Asks for the name at the console: one word, blanks before it skipped, cut
// to what the buffer holds. Read by hand, as a scanning function would cost
// KSFLASH.EXE a kilobyte for this one word.
void ask_file_name(char (&name)[NAME_SIZE]) {
    print("Please input file name for backup:");
    fflush(stdout);
    int c = fgetc(stdin);
    while (is_blank(c)) c = fgetc(stdin);
    size_t n = 0;
    for (; c != EOF && !is_blank(c); c = fgetc(stdin)) {
        if (n + 1 < NAME_SIZE) name[n++] = (char)c;
    }
    name[n] = '\0';
}

// Copies the range piece by piece; every piece has the full piece size.
// false when the file does not hold the whole range.
bool copy_to_file(AdapterInfo* adapter, FlashInfo* flash, FILE* file, uint32_t first, uint32_t length) {
    alignas(4) uint8_t piece[PIECE_SIZE];
    uint32_t piece_size = length <= PIECE_SIZE ? length : PIECE_SIZE;
    for (uint32_t address = first; address < first + length; address += piece_size) {
        // A piece that was not read would go to the file as stale bytes.
        if (adapter->ops.op_read(adapter, flash, address, piece, piece_size) != 0) {
            print("Read failed at %lu!!\n", (unsigned long)address);
            return false;
        }
        const uint32_t past = address + piece_size;
        if (!g_ConsoleIsTerminal || past % PROGRESS_STEP == 0 || past >= first + length)
            print("Reading >> addr = %8.8lX...\r", (unsigned long)address);
        if (fwrite(piece, 1, piece_size, file) != piece_size) {
            print("Write failed at %lu!!\n", (unsigned long)address);
            return false;
        }
    }
    print("\ncomplete!!\n");
    return true;
}

int back_up(AdapterInfo* adapter, int index, int chip_select, bool raw, unsigned long first, unsigned long length,
            char (&name)[NAME_SIZE]) {
    print_adapter_info(adapter, index, 0);
    FlashInfo* flash = flash_for_chip_select(adapter, chip_select);
    if (flash == nullptr) return no_related_flash(adapter);

    if (!raw) {
        length = option_rom_length(adapter, flash);
        if (length == 0) {
            print("No valid image exist on specified adapter!!\n");
            return RESULT_FAILED;
        }
        print("Found valid image!! size %lu bytes\n", length);
    }
    // The file gets whole pieces, so the last one must lie inside the flash
    // too; past the end the chip would give bytes from its start again.
    unsigned long piece_size = length <= PIECE_SIZE ? length : PIECE_SIZE;
    unsigned long end = first + (length + piece_size - 1) / piece_size * piece_size;
    if (first > flash->size || length > flash->size || end > flash->size) {
        print("Backup range %lX + %lX is beyond the flash size %lX!!\n", first, length,
              (unsigned long)flash->size);
        return RESULT_FAILED;
    }

    if (name[0] == '\0') ask_file_name(name);
    FILE* file = name[0] != '\0' ? open_image_stream(name, "wb") : nullptr;
    if (file == nullptr) {
        print("File %s could not be created!!\n", name);
        return RESULT_FAILED;
    }
    // Unbuffered, so that a piece the file cannot take fails its own write
    // instead of a later flush that nobody sees: a backup reported complete
    // must be on disk.
    setvbuf(file, nullptr, _IONBF, 0);
    run_working();
    bool complete = copy_to_file(adapter, flash, file, (uint32_t)first, (uint32_t)length);
    if (fclose(file) != 0 && complete) {
        print("Write failed at %lu!!\n", first);
        complete = false;
    }
    // A backup that is not whole must not pass for one in a script that
    // goes on to write the flash.
    return complete ? RESULT_DONE : RESULT_FAILED;
}

}  // namespace

int count_matching_adapters(uint32_t device_id) {
    return device_id > 0xFFFF ? 0 : count_adapters((uint16_t)device_id);
}

int backup_command(int argc, char** argv) {
    char name[NAME_SIZE] = {};
    int adapter_index = 0;
    uint32_t device_id = 0;
    uint32_t first = 0;
    uint32_t length = 0;
    int chip_select = 3;
    // The backup only reads the flash: a value that cannot be read keeps
    // the option's default.
    const char* given_name = option_word(argc, argv, "-name");
    if (given_name != nullptr && given_name[0] == '\0') given_name = nullptr;  // "-name" as the last word
    read_decimal_option(argc, argv, "-aid", &adapter_index);
    read_hex_option(argc, argv, "-did", &device_id);
    read_hex_option(argc, argv, "-off", &first);
    read_hex_option(argc, argv, "-len", &length);
    read_decimal_option(argc, argv, "-cs", &chip_select);
    bool raw = has_argument(argc, argv, "-raw");

    if (adapter_index >= 2) {
        print("Adapter Id must below 2!!\n");
        return RESULT_FAILED;
    }
    if (raw && device_id == 0) {
        print("-did is required for raw file!!\n");
        return RESULT_USAGE;
    }
    if (raw && length == 0) {
        print("-len is required for raw file!!\n");
        return RESULT_USAGE;
    }
    if (given_name != nullptr && strlen(given_name) >= sizeof name) {
        print("File %s could not be created!!\n", given_name);
        return RESULT_FAILED;
    }
    if (given_name != nullptr) strcpy(name, given_name);

    AdapterInfo* adapter = single_adapter(device_id, adapter_index,
                                          "This action is not allowed while there are more than 1 adapter plugged!!\n");
    if (adapter == nullptr) return RESULT_FAILED;
    run_begin(int(adapter - g_AdapterTable), ASKED_BACKUP);
    return back_up(adapter, adapter_index, chip_select, raw, first, length, name);
}

int no_related_flash(const AdapterInfo* adapter) {
    // Discovery's question said it, and it was declined.
    if (adapter->left_alone) return RESULT_DECLINED;
    print("No related flash info!!\n");
    return RESULT_FAILED;
}

AdapterInfo* single_adapter(uint32_t device_id, int adapter_index, const char* more_than_one) {
    const int matching = count_matching_adapters(device_id);
    if (matching != 1) {
        print("%s", matching == 0 ? "No adapter found!!\n" : more_than_one);
        return nullptr;
    }
    // A negative index would make the lookup search by family instead.
    AdapterInfo* adapter =
        adapter_index >= 0 && adapter_index < g_AdapterCount ? get_adapter((int)device_id, adapter_index) : nullptr;
    if (adapter == nullptr) print("Adapter %d is not exist!!\n", adapter_index);
    return adapter;
}
