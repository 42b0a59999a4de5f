// An adapter whose flash is a plain buffer filled from the input: the
// parsers of flash contents read through op_read as they do on hardware.
#pragma once

#include "families/family.h"
#include "fuzz_support.h"

namespace fuzz {

inline uint8_t g_FakeFlash[0x100000];  // 1 MiB: the image header slots and the second half

// A flash said to be larger than the buffer fails the reads beyond it.
inline int fake_read(AdapterInfo*, FlashInfo* flash, uint32_t address, uint8_t* destination, uint32_t length) {
    const uint32_t size = flash->size < sizeof g_FakeFlash ? flash->size : sizeof g_FakeFlash;
    if (address > size || length > size - address) return -1;
    memcpy(destination, g_FakeFlash + address, length);
    return 0;
}

inline int fake_update(AdapterInfo*, FlashInfo* flash, uint32_t address, const uint8_t* data, uint32_t length,
                       uint8_t*) {
    if (address > flash->size || length > flash->size - address) return -1;
    memcpy(g_FakeFlash + address, data, length);
    return 0;
}

inline int fake_close(AdapterInfo*, FlashInfo*) { return 0; }

// Writes and erases as a NOR chip takes them: a program only clears bits, an
// erase sets a whole unit to 0xFF; anything outside the chip is refused.
// A target may look at each place first (g_CheckPlace), to abort on it.
inline void (*g_CheckPlace)(const FlashInfo* flash, uint32_t address, uint32_t length) = nullptr;

inline int nor_write(AdapterInfo*, FlashInfo* flash, uint32_t address, const uint8_t* data, uint32_t length) {
    if (g_CheckPlace != nullptr) g_CheckPlace(flash, address, length);
    if (address > flash->size || length > flash->size - address) return -1;
    for (uint32_t i = 0; i < length; ++i) g_FakeFlash[address + i] &= data[i];
    return 0;
}

inline int nor_erase(FlashInfo* flash, uint32_t address, uint32_t unit) {
    address &= ~(unit - 1);
    if (g_CheckPlace != nullptr) g_CheckPlace(flash, address, unit);
    if (address > flash->size || unit > flash->size - address) return -1;
    memset(g_FakeFlash + address, 0xFF, unit);
    return 0;
}

// The NOR behaviour in the adapter's write and erase slots, with sectors
// and blocks of these sizes.
inline void use_nor_flash(AdapterInfo* adapter, uint32_t sector, uint32_t block) {
    static EraseUnit erases[ERASE_UNITS];
    erases[0] = {sector, 100, 10, 0x20, 0};
    erases[1] = {block, 100, 100, 0xD8, 0};
    FlashInfo* flash = adapter->flash[0];
    flash->sector_size = sector;
    flash->erases = erases;
    adapter->ops.op_write = nor_write;
    adapter->ops.op_erase = [](AdapterInfo*, FlashInfo* f, const EraseUnit* unit, uint32_t address) {
        return nor_erase(f, address, unit->size);
    };
}

// Adapter 0 of the table, with one flash of `size` bytes holding `data`.
inline AdapterInfo* install_fake_adapter(uint16_t device_id, const uint8_t* data, size_t size) {
    static FlashInfo flash;
    static uint8_t work[WORK_BUFFER_SIZE];
    flash = FlashInfo{};
    flash.size = sizeof g_FakeFlash;
    memset(g_FakeFlash, 0xFF, sizeof g_FakeFlash);
    if (size > 0) memcpy(g_FakeFlash, data, size < sizeof g_FakeFlash ? size : sizeof g_FakeFlash);

    AdapterInfo& a = g_AdapterTable[0];
    a = AdapterInfo{};
    a.vendor_id = SECOND_VENDOR_ID;
    a.device_id = device_id;
    a.caps = capabilities(device_id);
    a.work_buffer = work;
    a.work_buffer_size = sizeof work;
    a.flash_count = 1;
    a.flash[0] = &flash;
    a.ops.op_read = fake_read;
    a.ops.op_update = fake_update;
    g_AdapterCount = 1;
    return &a;
}

}  // namespace fuzz
