// The autoload rules of the full-image update.
#include "commands/update/autoload_rules.h"

#include <cstring>

#include "families/family.h"
#include "base/globals.h"
#include "base/output.h"
#include "image/image.h"
#include "image/versions.h"

namespace {

bool spi_header_v2() { return g_SpiHeader.version_num >= 2; }

// Where a controller that boots from its autoload keeps it and its loaders
// when only they are erased: fields of a version-2 SPI header, or fixed places.
struct Place {
    uint8_t field, size_field;
    uint32_t address, size;
};
constexpr Place AUTOLOAD_PLACE = {SPI_FIELD(autoload_offset), SPI_FIELD(autoload_size), 0, 0x1000};
constexpr Place LOADER0_PLACE = {SPI_FIELD(loader0_offset), SPI_FIELD(loader0_size), 0x8C000, 0x1000};
constexpr Place FW_LOADER_PLACE = {SPI_FIELD(fw_loader_offset), SPI_FIELD(fw_loader_size), 0x8D000, 0x3000};

}  // namespace

void autoload_warnings(AdapterInfo* adapter) {
    if (!mode_is(MODE_OPT_W) && !mode_is(MODE_OPT_E)) return;
    if (mode_is(MODE_OPT_W)) print("\nWarning!! Whole Chip erase will erase autoload!\n");
    if (mode_is(MODE_OPT_E)) print("\nWarning!! Erase command might erase autoload!\n");
    if (has_capability(adapter, CAP_BOOTS_FROM_AUTOLOAD)) print("Tulvo might not work without autoload!\n\n");
}

void autoload_pre_erase(AdapterInfo* adapter, UpdatePlan* plan) {
    const uint32_t count = section_count();
    int found = -1;
    PlanStep* range = nullptr;
    PlanStep* first_bytes = nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        const SectionEntry& entry = plan_entry(*plan, i);
        if (section_named(entry, "AUTOLOAD")) {
            found = (int)i;
            // Raised as the section's write is: the bytes it will cover are
            // erased with the rest, and need no second erase then.
            range = add_step(plan, STEP_ERASE, SAY_FOUND_AUTOLOAD, (uint8_t)i, entry.flash_offset, 0,
                             round16(entry.size));
        }
        // Some devices must lose their old autoload words whatever the image holds.
        if (i == 0 && has_capability(adapter, CAP_ERASES_AUTOLOAD_WORDS))
            first_bytes = add_step(plan, STEP_ERASE, SAY_ALWAYS_ERASE, NO_SECTION, 0, 0, 0x20);
    }
    // An AUTOLOAD range that meets the first 32 bytes is erased with them:
    // sector 0 is erased once.
    if (range != nullptr && first_bytes != nullptr && range->address <= 0x20) {
        PlanStep* first = range < first_bytes ? range : first_bytes;
        PlanStep* second = range < first_bytes ? first_bytes : range;
        const uint32_t end = range->address + range->length;
        first->address = 0;
        first->length = end > 0x20 ? end : 0x20;
        second->length = 0;
    }
    // The autoload goes in last, after everything it points at.
    if (found >= 0) {
        const uint8_t moved = plan->order[found];
        plan->order[found] = plan->order[count - 1];
        plan->order[count - 1] = moved;
    }
}

bool autoload_only(AdapterInfo* adapter, UpdatePlan* plan) {
    const uint32_t count = section_count();
    const bool loader_erase = has_capability(adapter, CAP_BOOTS_FROM_AUTOLOAD) && mode_is(MODE_OPT_E);
    bool found = false;
    for (uint32_t j = 0; j < count; ++j) {
        const SectionEntry& entry = plan_entry(*plan, j);
        const bool autoload = section_named(entry, "AUTOLOAD");
        if (!autoload && !section_named(entry, "BOOT_HDR")) continue;
        PlanStep* step =
            add_step(plan, STEP_WRITE, SAY_AUTOLOAD_ONLY, (uint8_t)j, entry.flash_offset, entry.file_offset, entry.size);
        if (loader_erase) {
            const Place& place = autoload ? AUTOLOAD_PLACE : entry.size <= 0x400 ? LOADER0_PLACE : FW_LOADER_PLACE;
            const bool v2 = spi_header_v2();
            step->field = v2 ? place.field : (uint8_t)FIELD_NONE;
            step->size_field = v2 ? place.size_field : (uint8_t)FIELD_NONE;
            step->address = field_value(step->field, place.address);
            step->length = field_value(step->size_field, place.size);
        }
        step->length = round16(step->length);
        // A failure is reported by the engine and the pass goes on.
        step->flags = STEP_MAY_FAIL | (autoload ? STEP_AUTOLOAD_LINE : 0);
        found |= autoload;
    }
    if (!found) add_step(plan, STEP_NOTE, SAY_NOTHING, NO_SECTION, 0, 0, 0)->flags = STEP_NO_AUTOLOAD;
    return found;
}

bool skip_same_autoload(const SectionEntry& entry, bool same) {
    if (!section_named(entry, "AUTOLOAD")) return false;
    if (mode_is(MODE_OPT_E)) return true;
    if (!same) return false;
    if (mode_is(MODE_VERBOSE)) print("Autoload is the same version.  Skipping\n");
    return true;
}
