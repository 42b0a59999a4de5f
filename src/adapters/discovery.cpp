// Adapter discovery and the shutdown of every flash at program end.
#include "adapters/discovery.h"

#include "shell/globals.h"
#include "shell/output.h"

// Looks up device table rows by index, and empties each adapter's flash list from the last entry
// down through its op_close hook.
uint8_t g_AhciMode;
uint8_t g_AhciClassSeen;
uint8_t g_AhciSingleFunction;

const DeviceEntry* device_table_entry(int i) {
    // An index equal to the length passes: in the laboratory table, 50 gives the closing {0, 0}
    // entry.
    if (i < 0 || i > g_DeviceTableLength) return nullptr;
    return &g_DeviceTable[i];
}

void shutdown_flashes() {
    for (int i = 0; i < g_AdapterCount; ++i) {
        AdapterInfo* a = &g_AdapterTable[i];
        if (a->ops.op_close == nullptr) continue;
        while (a->flash_count > 0) {
            FlashInfo* f = a->flash[--a->flash_count];
            a->ops.op_close(a, f);
            if (mode_is(MODE_VERBOSE)) print("-------Shutdown flash id %8.1lX-------\n", (unsigned long)f->flash_id);
        }
        // This last call, with no flash, comes even when the adapter had none attached.
        a->ops.op_close(a, nullptr);
    }
}
