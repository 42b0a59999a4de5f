// The adapter table, the FlashInfo pool and their lookups.
#include <cstring>

#include "families/family.h"

AdapterInfo g_AdapterTable[MAX_ADAPTERS];
uint8_t g_AdapterCount;

static FlashInfo s_FlashPool[MAX_FLASH_INFOS];
static uint8_t s_FlashPoolUsed;

AdapterInfo* get_adapter(int key, int index) {
    if (key == 0) {
        if (index >= 0 && index < g_AdapterCount) return &g_AdapterTable[index];
        return nullptr;
    }
    if (index >= 0) {
        int seen = 0;
        for (int i = 0; i < g_AdapterCount; ++i) {
            if (g_AdapterTable[i].device_id != key) continue;
            if (seen++ == index) return &g_AdapterTable[i];
        }
        return nullptr;
    }
    int wanted = -1 - index;  // the n-th adapter of family `key`
    int seen = 0;
    for (int i = 0; i < g_AdapterCount; ++i) {
        if (find_device_family(g_AdapterTable[i].device_id)->family != key) continue;
        if (seen++ == wanted) return &g_AdapterTable[i];
    }
    return nullptr;
}

int count_adapters(uint16_t device_id) {
    if (device_id == 0) return g_AdapterCount;
    int n = 0;
    for (int i = 0; i < g_AdapterCount; ++i) n += g_AdapterTable[i].device_id == device_id;
    return n;
}

FlashInfo* alloc_flash_info() {
    if (s_FlashPoolUsed >= MAX_FLASH_INFOS) return nullptr;
    FlashInfo* record = &s_FlashPool[s_FlashPoolUsed++];
    std::memset(record, 0, sizeof *record);
    record->decode_addr = 0xFFFFFFFF;
    return record;
}

// Records go back from the end: only the one handed out last is ever freed.
void free_flash_info(FlashInfo*) {
    if (s_FlashPoolUsed > 0) --s_FlashPoolUsed;
}

int flash_info_in_use() { return s_FlashPoolUsed; }

int sort_adapter_flashes(AdapterInfo* adapter) {
    for (int i = 0; i + 1 < adapter->flash_count; ++i) {
        if (adapter->flash[i]->decode_addr > adapter->flash[i + 1]->decode_addr) {
            FlashInfo* t = adapter->flash[i];
            adapter->flash[i] = adapter->flash[i + 1];
            adapter->flash[i + 1] = t;
        }
    }
    return adapter->flash_count;
}

FlashInfo* flash_for_chip_select(AdapterInfo* adapter, int chip_select) {
    if (adapter == nullptr) return nullptr;
    if (!has_capability(adapter, CAP_CHIP_SELECTS)) return adapter->flash_count > 0 ? adapter->flash[0] : nullptr;
    for (int i = 0; i < adapter->flash_count; ++i) {
        if (adapter->flash[i]->chip_select == chip_select) return adapter->flash[i];
    }
    return nullptr;
}

int family_code(const AdapterInfo* adapter) { return find_device_family(adapter->device_id)->family; }

// The entry found last is remembered: most lookups repeat the previous one.
const DeviceEntry* find_device_family(uint16_t device_id) {
    static const DeviceEntry* s_Last = nullptr;
    if (s_Last != nullptr && s_Last->device_id == device_id) return s_Last;
    const DeviceEntry* e = g_DeviceTable;
    while (e->family != 0 && e->device_id != device_id) ++e;
    s_Last = e;
    return e;
}

// Devices whose indexed registers take the plain offset, without the access
// flags.
static constexpr uint16_t g_PlainIndexDevices[15] = {
    0x5D10, 0x5D11, 0x5D12, 0x5D13, 0x5D14, 0x5D15, 0x5D16, 0x5D17,
    0x5D18, 0x5D19, 0x5D1A, 0x5D1B, 0x5D1C, 0x5D1D, 0x5D1E,
};

int is_plain_index_device(uint16_t device_id) {
    for (uint16_t id : g_PlainIndexDevices) {
        if (id == device_id) return 1;
    }
    return 0;
}
