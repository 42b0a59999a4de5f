// Autoload handling of the flash command.
#include "commands/autoload.h"

#include "base/output.h"

void check_autoload_present(AdapterInfo* adapter, FlashInfo* flash) {
    uint8_t* buffer = adapter->work_buffer;
    // The null test must come first, since the read fills this buffer; whatever the adapter's work
    // buffer held there is overwritten.
    if (buffer == nullptr || adapter->ops.op_read(adapter, flash, 0, buffer, 16) != 0) {
        print("Read autoload failed\n");
        return;
    }
    // Built byte by byte, lowest address lowest, so the result does not depend on the host's byte
    // order.
    uint32_t first_word = uint32_t{buffer[0]} | uint32_t{buffer[1]} << 8 | uint32_t{buffer[2]} << 16 |
                          uint32_t{buffer[3]} << 24;
    if (first_word == AUTOLOAD_SIGNATURE) return;
    print("\nAutoload is not found!!\n");
    print("Flash autoload using go -a or flash full image go -y \n");
    print("Do not reboot or power cycle before flashing autoload!\n");
}
