// The plan of a full-image update: its steps, the checks of where they
// write, and the lines they print.
#include "commands/update/plan.h"

#include "base/globals.h"
#include "base/output.h"
#include "commands/update/plan_steps.h"
#include "image/versions.h"

UpdatePlan g_UpdatePlan;

namespace {

// The places of a single image's data areas, and the end of a 1 MB flash:
// an area at one of them ends where the next begins.
constexpr uint32_t AREA_PLACES[] = {0x1000,  0x11000, 0x70000, 0x76000, 0x80000, 0x82000, 0x90000,
                                    0x98000, 0xA0000, 0xB0000, 0xE0000, 0xF0000, 0x100000};

// Where no moved area may go: the autoload, the option ROM slots and the
// image header slots.
struct Slot {
    uint32_t address, size;
    const char* name;
};
constexpr Slot SLOTS[] = {{0, 0x1000, "the autoload"},
                          {0x8000, 0x8000, "an option ROM slot"},
                          {0x18000, 0x8000, "an option ROM slot"},
                          {0x20000, 0x1000, "an image header slot"},
                          {0xA0000, 0x1000, "an image header slot"}};

// Whose field it is, for the refusal line; what it overlaps, when `other`:
// a moved area by its field.
const char* owner(const PlanStep& step, SectionName* name, bool other = false) {
    if (step.entry != NO_SECTION) {
        *name = section_name(g_SectionTable[step.entry]);
        return name->text;
    }
    if (step.kind == STEP_HEADER) return "the header";
    if (other && step.field >= FIELD_SPI) return FIELD_NAMES[step.field];
    return step.field >= FIELD_SPI || step.size_field >= FIELD_SPI ? "the SPI header" : "the image";
}

int refuse(const PlanStep& step, bool length, const char* why, const char* other = "") {
    SectionName name;
    const uint8_t field = length || step.field == FIELD_NONE ? step.size_field : step.field;
    return refuse_image(FIELD_NAMES[field], length || step.field == FIELD_NONE ? step.length : step.address,
                        owner(step, &name), why, other);
}

// A move from or to a place of the single layout ends before the next.
bool bounded(uint32_t place, uint32_t length) {
    for (uint32_t i = 0; i + 1 < sizeof AREA_PLACES / sizeof AREA_PLACES[0]; ++i) {
        if (place == AREA_PLACES[i]) return length <= AREA_PLACES[i + 1] - place;
    }
    return true;
}

// The autoload-only pass before the full update writes BOOT_HDR twice.
bool repeats(const PlanStep& a, const PlanStep& b) {
    return (a.say == SAY_AUTOLOAD_ONLY || b.say == SAY_AUTOLOAD_ONLY) && a.address == b.address &&
           a.source == b.source && a.length == b.length;
}

}  // namespace

bool writes(const PlanStep& step) { return step.kind != STEP_NOTE && step.length != 0; }

bool erases(const UpdatePlan& plan, const PlanStep& step) {
    return step.kind == STEP_ERASE || ((plan.request & MODE_OPT_E) != 0 && step.kind != STEP_MOVE);
}

PlanStep* add_step(UpdatePlan* plan, uint8_t kind, uint8_t say, uint8_t section, uint32_t address, uint32_t source,
                   uint32_t length) {
    // A full plan keeps its last step and fails its check.
    if (plan->count == MAX_PLAN_STEPS) {
        plan->overflow = 1;
        --plan->count;
    }
    PlanStep* step = &plan->steps[plan->count++];
    const uint8_t entry = section == NO_SECTION ? NO_SECTION : plan->order[section];
    *step = PlanStep{kind, say, 0, section, entry, FIELD_FLASH_OFFSET, FIELD_SIZE, 0, address, source, length};
    return step;
}

PlanStep* add_move(UpdatePlan* plan, uint8_t say, uint32_t source, uint32_t destination, uint32_t length,
                   uint8_t field, uint8_t size_field) {
    PlanStep* step = add_step(plan, STEP_MOVE, say, NO_SECTION, destination, source, length);
    step->field = field;
    step->size_field = size_field;
    return step;
}

int check_plan(const UpdatePlan& plan, const FlashInfo* flash) {
    if (plan.overflow) {
        print("Image needs more than %d steps!!\n", MAX_PLAN_STEPS);
        return -1;
    }
    const char* const past = "lies past the end of the flash";
    for (uint32_t k = 0; k < plan.count; ++k) {
        const PlanStep& s = plan.steps[k];
        if (!writes(s)) continue;
        const PlanStep* culprit = &s;
        bool length = false;
        const char* why = "overlaps ";
        const char* other = nullptr;  // set: refused
        SectionName name;
        const bool move = s.kind == STEP_MOVE;
        if (s.address >= flash->size) {
            why = past;
            other = "";
        } else if (s.length > flash->size - s.address) {
            length = true;
            why = past;
            other = "";
        } else if (move && (!bounded(s.source, s.length) || !bounded(s.address, s.length))) {
            length = true;
            why = "is longer than its area";
            other = "";
        } else if (move && meet(s.address, s.length, s.source, s.length)) {
            other = "its own data";
        } else if (move) {
            for (const Slot& slot : SLOTS) {
                if (other == nullptr && meet(s.address, s.length, slot.address, slot.size)) other = slot.name;
            }
            const uint32_t bios = g_SpiHeader.bios_offset;
            if (other == nullptr && g_SpiHeader.version_num >= 2 && bios < flash->size &&
                meet(s.address, s.length, bios, smaller(g_SpiHeader.bios_size, flash->size - bios)))
                other = SLOTS[1].name;
        }
        for (uint32_t j = 0; j < k && other == nullptr; ++j) {
            const PlanStep& o = plan.steps[j];
            if (!writes(o)) continue;
            if (!erases(plan, s) && !erases(plan, o) && !repeats(s, o) && meet(s.address, s.length, o.address, o.length))
                other = owner(o, &name, true);
            // What a step moves must still be where it was, unless an
            // earlier move put it there.
            if (other == nullptr && move && !(o.kind == STEP_MOVE && o.address == s.source) &&
                meet(o.address, o.length, s.source, s.length)) {
                culprit = &o;
                other = "data moved after it";
            }
        }
        if (other != nullptr) return refuse(*culprit, length, why, other);
    }
    return 0;
}

// ---- the lines of a step ----

namespace {

void print_flashing(const SectionEntry& entry, uint32_t address, uint32_t size) {
    print("Flashing %s >> /addr = %8.8lX.. size = %8lx\n", section_name(entry).text, (unsigned long)address,
          (unsigned long)round16(size));
}

}  // namespace

void say(const UpdatePlan& plan, const PlanStep& s) {
    const bool verbose = mode_is(MODE_VERBOSE);
    const SectionEntry& entry = g_SectionTable[s.entry < MAX_SECTIONS ? s.entry : 0];
    const char* direction =
        plan.conversion == CONVERT_SINGLE_TO_DUAL ? "Single Image to Dual" : "Dual Image to Single";
    switch (s.say) {
    case SAY_SECTION:
    case SAY_SECOND_COPY:
        if (verbose)
            print_flashing(entry, s.address, entry.size);
        else if (mode_is(MODE_OPT_E))
            print("Erasing section %d\n", (int)s.section);
        else if (s.say == SAY_SECOND_COPY)
            print("Flashing section %d 2nd copy\n", (int)s.section);
        else
            print("Flashing section %d\n", (int)s.section);
        break;
    case SAY_HEADERS:
        if (verbose)
            print("Flashing Headers >> /addr = %8.8lX.. size = %8lx\n", (unsigned long)s.address,
                  (unsigned long)s.length);
        break;
    case SAY_FOUND_AUTOLOAD:
        if (verbose) {
            print("Found AUTOLOAD, erasing.....!!\n");
            print("Erasing %s >> /addr = %8.8lX.. size = %8lx\n", section_name(entry).text,
                  (unsigned long)entry.flash_offset, (unsigned long)round16(entry.size));
        } else {
            print("Erasing section %d\n", (int)s.section);
        }
        break;
    case SAY_ALWAYS_ERASE:
        if (verbose) {
            print("Always erasing AUTOLOAD, erasing.....!!\n");
            print("Erasing >> /addr = 0x0.. size = 0x20\n");
        }
        break;
    case SAY_AUTOLOAD_ONLY:
        if (verbose)
            print_flashing(entry, s.address, s.length);
        else
            print(".");
        if (s.flags & STEP_AUTOLOAD_LINE) {
            if (verbose)
                print("Flashing Autoload\n");
            else
                print(".");
        }
        break;
    case SAY_BACKING_UP:
    case SAY_UPDATE_INFO:
        if (verbose) print("Going from %s.  %s\n", direction, s.say == SAY_BACKING_UP ? "Backing up" : "Update Info");
        break;
    case SAY_PROD_BYTES:
        print("CopyProdBytes() ...\n");
        print("Copy Prod Bytes...\n");
        break;
    case SAY_IMAGE_TYPE:
        print_image_type((int)s.source);
        break;
    }
}

void print_written() {
    if (!mode_is(MODE_VERBOSE)) return;
    if (mode_is(MODE_OPT_E))
        print("Erased Successful!!\n\n");
    else
        print("\nFlashed Successful!!\n\n");
}
