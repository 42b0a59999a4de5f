// Device families: which window holds an adapter's registers and which
// driver serves its flash.
#include "adapters/adapter.h"
#include "adapters/update.h"
#include "base/globals.h"
#include "parallel/parallel.h"
#include "spi/file_device.h"
#include "spi/spi.h"

// Picks the register window of an adapter and fills its operations table according to its family.
// attach_flash_ops drives the work: it clears slots, sets reg_base, lets dispatch_family_handler
// run the matching set-up handler, then swaps in the file device if asked and adds the operations
// shared by all families. The order matters, since the later steps build on the slots the handler
// filled. Discovery calls it before any probe, as the probe itself is reached through this table.
constexpr FamilyHandler g_FamilyHandlers[7] = {
    {FIRST_VENDOR_ID, 1, spi_family_setup},
    {FIRST_VENDOR_ID, 2, spi_family_setup},
    {FIRST_VENDOR_ID, 3, parallel_family_setup},
    {FIRST_VENDOR_ID, 4, spi_family_setup},
    {SECOND_VENDOR_ID, 5, spi_family_setup},
    {SECOND_VENDOR_ID, 6, spi_family_setup},
    {0, 0, nullptr},
};

// The BARs come from pci_fill_adapter with their type bits already stripped, so the value serves
// as a base as it stands.
static uint32_t register_window(const AdapterInfo* adapter, int family) {
    switch (family) {
        case 1:
        case 5:
            return adapter->bar[5];
        case 2:
            return adapter->bar[2];  // I/O ports
        case 3:
            // BAR 4 wins when it is set; BAR 2 stands in when it reads zero.
            return adapter->bar[4] != 0 ? adapter->bar[4] : adapter->bar[2];
        default:
            return adapter->bar[0];
    }
}

int attach_flash_ops(AdapterInfo* adapter) {
    if (adapter == nullptr || adapter->device_id == 0) return -1;
    FlashOps& ops = adapter->ops;
    adapter->reg_base = 0;
    ops.op_update = nullptr;
    ops.op_copy = nullptr;
    // Of the handlers here just the parallel one fills this slot again, so callers must test it
    // for null, as discovery does before a reset.
    ops.op_control = nullptr;
    ops.op_read = nullptr;

    int family = family_of(adapter);
    if (family < 1 || family > 6) {
        ops.op_probe = nullptr;
        ops.op_close = nullptr;
        ops.op_read = nullptr;
        ops.op_write = nullptr;
        ops.op_update = nullptr;
        ops.op_erase_range = nullptr;
        ops.op_erase_sector = nullptr;
        ops.op_erase_chip = nullptr;
        adapter->reg_base = 0;
        return -1;
    }
    adapter->reg_base = register_window(adapter, family);
    if (dispatch_family_handler(adapter) != 0) return -1;

    // This has to follow the handler, which would otherwise overwrite the file functions.
    if (mode_is(MODE_TO_FILE)) {
        ops.op_probe = file_probe;
        ops.op_close = file_close;
        ops.op_read = file_read;
        ops.op_write = file_write;
        // Erases act on the file too, for the units the family can erase.
        if (ops.op_erase_sector != nullptr) ops.op_erase_sector = file_erase_sector;
        // A null slot stays null, so the file device offers no erase the real family lacks. Staged
        // SPI families have no block or chip erase.
        if (ops.op_erase_block != nullptr) ops.op_erase_block = file_erase_block;
        if (ops.op_erase_chip != nullptr) ops.op_erase_chip = file_erase_chip;
    }
    // Family 6 differs from the others in its update routine alone; copy and range erase are
    // common.
    ops.op_update = family == 6 ? flash_update_blocks : flash_update;
    ops.op_copy = flash_copy;
    ops.op_erase_range = flash_erase_range;
    return 0;
}

int dispatch_family_handler(AdapterInfo* adapter) {
    int family = family_of(adapter);
    if (family == 0) return -1;
    // The vendor identifier serves only to end the walk; rows are chosen by family. A handler that
    // fails lets the search go on to a later row of the same family.
    for (const FamilyHandler* h = g_FamilyHandlers; h->vendor_id != 0; ++h) {
        if (h->family != family || h->handler == nullptr) continue;
        if (h->handler(adapter) == 0) return 0;
    }
    return -1;
}

int spi_family_setup(AdapterInfo* adapter) {
    FlashOps& ops = adapter->ops;
    int family = family_of(adapter);
    bool staged = family == 1 || family == 2;
    bool direct = family == 4 || family == 5 || family == 6;
    if (!staged && !direct) {
        ops.op_probe = nullptr;
        ops.op_close = nullptr;
        ops.op_read = nullptr;
        ops.op_write = nullptr;
        ops.op_erase_sector = nullptr;
        ops.op_erase_chip = nullptr;
        ops.op_erase_block = nullptr;
        adapter->reg_base = 0;
        return -1;
    }
    ops.op_probe = spi_probe;
    ops.op_close = spi_close;
    ops.op_read = spi_read;
    ops.op_write = spi_write;
    // The staged controller erases sectors only. Its families are never
    // identified, so they never hold a flash for these slots to serve.
    ops.op_erase_sector = spi_erase_sector;
    ops.op_erase_chip = staged ? nullptr : spi_erase_chip;
    ops.op_erase_block = staged ? nullptr : spi_erase_block;
    return 0;
}

// Block and chip erase are not set here, so they keep the null that discovery's memset gave the
// record.
int parallel_family_setup(AdapterInfo* adapter) {
    FlashOps& ops = adapter->ops;
    if (family_of(adapter) != 3) {
        ops.op_probe = nullptr;
        ops.op_close = nullptr;
        ops.op_write = nullptr;
        ops.op_erase_sector = nullptr;
        return -1;
    }
    ops.op_probe = par_probe;
    ops.op_read = par_read;
    ops.op_close = par_close;
    ops.op_write = par_write;
    ops.op_erase_sector = par_erase_sector;
    ops.op_control = par_control;
    return 0;
}
