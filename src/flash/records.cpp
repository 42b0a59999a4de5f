// The erase list of a flash record.
#include "flash/records.h"

uint32_t unit_size(const FlashInfo* flash, const EraseUnit& unit) { return unit.size != 0 ? unit.size : flash->size; }

const EraseUnit* erase_of(const FlashInfo* flash, uint32_t size) {
    for (const EraseUnit* e = flash->erases; e < flash->erases + ERASE_UNITS && e->limit_ms != 0; ++e)
        if (unit_size(flash, *e) == size) return e;
    return nullptr;
}

// Between the smallest unit and the chip erase a list holds one unit at
// most; the second entry is the chip's erase, or none, on the others.
uint32_t block_size(const FlashInfo* flash) {
    return flash->erases[1].size != 0 ? flash->erases[1].size : flash->erases[0].size;
}
