// The plan of a full-image update: its steps, the checks of where they
// write, the loop that carries them out and the record on the disk.
#include "commands/update/plan.h"

#include <cstdio>
#include <cstring>

#include "flash/journal.h"
#include "flash/engine.h"
#include "base/globals.h"
#include "base/image_stream.h"
#include "base/crc32.h"
#include "base/output.h"
#include "base/run.h"
#include "base/options.h"
#include "commands/engine.h"
#include "commands/flash_options.h"
#include "image/versions.h"
#include "platform/own_file.h"

UpdatePlan g_UpdatePlan;

namespace {

constexpr char PLAN_MAGIC[8] = {'K', 'S', 'F', 'P', 'L', 'N', '0', '2'};

// The record of the plan in progress, open while it is on the disk: each
// step done is added to it.
FILE* s_PlanFile;
// The mark of a step done that failed.
constexpr uint8_t STEP_FAILED = 0x80;
// The engine's count of erases and programs when the record was kept,
// and whether the plan is this run's own (not one it finishes).
uint32_t s_ChangesAtKeep;
bool s_PlanFresh;

constexpr const char* FIELD_NAMES[] = {
    "",                       "flash_offset",       "size",
    "image_flash_offset",     "version_num",        "erase_cnt_offset",
    "defect_list_offset",     "erase_cnt_copy_offset", "defect_list_copy_offset",
    "DDR_test_image_offset",  "event_offset",       "nand_info_offset",
    "firmware_1_offset",      "firmware_2_offset",  "hba_info_offset",
    "max_erase_cnt_size",     "max_defect_list_size", "max_event_size",
    "bios_offset",            "bios_size",          "autoload_offset",
    "autoload_size",          "firmware_size",      "production_byte_offset",
    "production_byte_size",   "loader0_offset",     "loader0_size",
    "fw_loader_offset",       "fw_loader_size",     "DDR_test_image_size",
};
static_assert(sizeof FIELD_NAMES / sizeof FIELD_NAMES[0] == FIELD_SPI + 26);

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

// Two ranges share a byte. Neither end wraps: a step's range is checked to
// lie inside the flash before it is compared.
bool meet(uint32_t a, uint32_t a_length, uint32_t b, uint32_t b_length) {
    return a_length != 0 && b_length != 0 && a < b + b_length && b < a + a_length;
}

// Whose field it is, for the refusal line.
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

uint32_t smaller(uint32_t a, uint32_t b) { return a < b ? a : b; }

bool writes(const PlanStep& step) { return step.kind != STEP_NOTE && step.length != 0; }

// An erase is there to be written over: the pre-erase, and every section of
// an erase-only run.
bool erases(const UpdatePlan& plan, const PlanStep& step) {
    return step.kind == STEP_ERASE || ((plan.request & MODE_OPT_E) != 0 && step.kind != STEP_MOVE);
}

// The autoload-only pass before the full update writes BOOT_HDR twice.
bool repeats(const PlanStep& a, const PlanStep& b) {
    return (a.say == SAY_AUTOLOAD_ONLY || b.say == SAY_AUTOLOAD_ONLY) && a.address == b.address &&
           a.source == b.source && a.length == b.length;
}

}  // namespace

uint32_t field_value(uint8_t field, uint32_t fixed) {
    return field >= FIELD_SPI ? reinterpret_cast<const uint32_t*>(&g_SpiHeader)[field - FIELD_SPI] : fixed;
}

uint32_t round16(uint32_t n) { return (n + 15) & ~uint32_t{15}; }

uint32_t section_count() {
    return g_ImageHeader.section_count < MAX_SECTIONS ? g_ImageHeader.section_count : MAX_SECTIONS;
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

void name_plan(UpdatePlan* plan, const AdapterInfo* adapter, const FlashInfo* flash, bool protect,
               const FlashHeld& held) {
    name_write(&plan->kept, adapter, flash, KEPT_UPDATE, protect, g_ImageHeader.crc32, g_ImageFile.size);
    plan->image_length = g_ImageHeader.image_length;
    plan->bios_file_crc = bios_file_crc();
    memcpy(plan->witness_at, held.witness_at, sizeof plan->witness_at);
    memcpy(plan->witness, held.witness, sizeof plan->witness);
}

uint32_t rebuild_single_header(const UpdatePlan& plan) {
    const uint32_t entry_size = g_ImageHeader.entry_size;
    const uint32_t count = section_count();
    uint32_t kept = 0;
    for (uint32_t j = 0; j < count; ++j) kept += !own_address(g_SectionTable[j]);
    const uint32_t dropped = count - kept;

    ImageHeader header = g_ImageHeader;
    const uint32_t header_length = kept * entry_size + IMAGE_HEADER_SIZE;
    header.section_count = kept;
    header.image_length = header_length;
    memset(g_ImageBuffer, 0, header_length);
    uint32_t at = IMAGE_HEADER_SIZE;
    for (uint32_t j = 0; j < count; ++j) {
        SectionEntry entry = plan_entry(plan, j);
        if (own_address(entry)) continue;
        entry.file_offset -= dropped * entry_size;
        memcpy(g_ImageBuffer + at, &entry, sizeof entry);
        at += entry_size;
        header.image_length += round16(entry.size);
    }
    memcpy(g_ImageBuffer, &header, sizeof header);

    blank_crc_field(g_ImageBuffer);
    uint32_t crc = crc32_update(0xFFFFFFFF, g_ImageBuffer, (uint16_t)header_length);
    // The section data is read from its place in the image file.
    for (uint32_t j = 0; j < count; ++j) {
        const SectionEntry& entry = plan_entry(plan, j);
        if (!own_address(entry)) crc = crc_of_file_range(crc, entry.file_offset, round16(entry.size));
    }
    header.crc32 = crc;
    memcpy(g_ImageBuffer, &header, sizeof header);
    return header_length;
}

// ---- carrying it out ----

namespace {

void print_flashing(const SectionEntry& entry, uint32_t address, uint32_t size) {
    print("Flashing %s >> /addr = %8.8lX.. size = %8lx\n", section_name(entry).text, (unsigned long)address,
          (unsigned long)round16(size));
}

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

// Each step done goes on the disk before the next begins: a cut repeats at
// most the step it came in, whose sources no later step has touched yet. A
// step that failed and let the plan go on is marked: what it left is no
// evidence of anything.
int step_done(const AdapterInfo* adapter, const FlashInfo* flash, uint32_t k, bool failed) {
    if (s_PlanFile == nullptr) return 0;
    char path[KEPT_PATH_SIZE];
    kept_path(path, adapter, flash, "PLN");
    if (fputc((int)(k | (failed ? STEP_FAILED : 0)), s_PlanFile) != EOF && commit_file(s_PlanFile, path) == 0) return 0;
    print("Journal %s could not be written\n", path);
    return -1;
}

int write_failed() {
    print("Flashing failed!!\n");
    return -1;
}

int plan_finished(const AdapterInfo* adapter, const FlashInfo* flash) {
    if (s_PlanFile == nullptr) return 0;
    fclose(s_PlanFile);
    s_PlanFile = nullptr;
    return remove_record(adapter, flash);
}

int carry_out(AdapterInfo* adapter, FlashInfo* flash, const UpdatePlan& plan, const PlanStep& s) {
    const uint16_t flags = PROGRAM_FROM_FILE | (plan.kept.protect ? PROGRAM_PROTECT : 0);
    switch (s.kind) {
    case STEP_ERASE:
        return erase_failed(adapter->ops.op_erase_range(adapter, flash, s.address, s.length)) ? -1 : 0;
    case STEP_HEADER:
        rebuild_single_header(plan);
        return program_and_verify(adapter, flash, s.address, 0, s.length, flags & ~PROGRAM_FROM_FILE);
    case STEP_WRITE:
        return program_and_verify(adapter, flash, s.address, s.source, s.length, flags);
    case STEP_MOVE:
        if (adapter->ops.op_copy(adapter, flash, s.source, s.address, s.length) == 0) return 0;
        print("Copy from %5.5lX to %5.5lX failed!!\n", (unsigned long)s.source, (unsigned long)s.address);
        return -1;
    }
    return 0;
}

// The rebuilt image written as one: the header and the sections behind it
// are parts of one write, whose units are each erased once at most, the
// header's unit last; the bytes between the parts stay as they are.
struct Region {
    AdapterInfo* adapter;
    FlashInfo* flash;
    const PlanStep* parts;
    uint32_t count;
    uint32_t address;  // of the write
};

uint8_t s_Header[IMAGE_HEADER_SIZE + MAX_SECTIONS * SECTION_ENTRY_SIZE];

// The part that holds address at, or null; *next is where the next part
// above at begins.
const PlanStep* part_at(const Region& r, uint32_t at, uint32_t* next) {
    *next = 0xFFFFFFFF;
    for (const PlanStep* p = r.parts; p < r.parts + r.count; ++p) {
        if (at - p->address < p->length) return p;
        if (p->address > at && p->address < *next) *next = p->address;
    }
    return nullptr;
}

bool region_keeps(void* context, uint32_t offset, uint32_t length) {
    const Region& r = *static_cast<const Region*>(context);
    uint32_t next;
    for (uint32_t at = r.address + offset, end = at + length; at < end;) {
        const PlanStep* p = part_at(r, at, &next);
        if (p == nullptr) return true;
        at = p->address + p->length;
    }
    return false;
}

const uint8_t* region_bytes(void* context, uint32_t offset, uint32_t length, uint8_t* buffer) {
    const Region& r = *static_cast<const Region*>(context);
    for (uint32_t done = 0; done < length;) {
        const uint32_t at = r.address + offset + done;
        uint32_t next;
        const PlanStep* p = part_at(r, at, &next);
        const uint32_t n = smaller(length - done, (p != nullptr ? p->address + p->length : next) - at);
        uint8_t* into = buffer + done;
        // A section's length is raised to 16 bytes: the file may end up to
        // 15 bytes before it.
        ImageSource image{p != nullptr ? p->source : 0, at, n, 15};
        if (p == nullptr) {
            if (r.adapter->ops.op_read(r.adapter, r.flash, at, into, n) != 0) {
                print("Read failed at %5.5lX\n", (unsigned long)at);
                return nullptr;
            }
        } else if (p->kind == STEP_HEADER) {
            memcpy(into, s_Header + (at - p->address), n);
        } else if (image_bytes(&image, at - p->address, n, into) == nullptr) {
            return nullptr;
        }
        done += n;
    }
    return buffer;
}

// Steps first to last of the rebuilt image, the header last.
int write_image(AdapterInfo* adapter, FlashInfo* flash, const UpdatePlan& plan, uint32_t first, uint32_t last,
                uint16_t flags) {
    Region r{adapter, flash, &plan.steps[first], last + 1 - first, plan.steps[last].address};
    uint32_t end = r.address;
    for (uint32_t k = first; k <= last; ++k) {
        const PlanStep& s = plan.steps[k];
        say(plan, s);
        if (s.address < r.address) r.address = s.address;
        if (s.address + s.length > end) end = s.address + s.length;
    }
    rebuild_single_header(plan);
    memcpy(s_Header, g_ImageBuffer, sizeof s_Header);
    const WriteSource source{region_bytes, &r, region_keeps};
    if (program_source(adapter, flash, r.address, end - r.address, source, flags | PROGRAM_DOWNWARDS) != 0) return -1;
    for (uint32_t k = first; k <= last; ++k) print_written();
    return 0;
}

}  // namespace

namespace {

int carry_out_steps(AdapterInfo* adapter, FlashInfo* flash, const UpdatePlan& plan, uint32_t from) {
    bool failed = false;
    bool save_failed = false;
    for (uint32_t k = from; k < plan.count; ++k) {
        const PlanStep& s = plan.steps[k];
        // Nothing is written over areas that could not be saved.
        if (save_failed && !(s.flags & STEP_SAVES)) return -1;
        if (s.flags & STEP_JOINED) {
            uint32_t last = k;
            while (last + 1 < plan.count && (plan.steps[last + 1].flags & STEP_JOINED)) ++last;
            const uint16_t flags = PROGRAM_FROM_FILE | (plan.kept.protect ? PROGRAM_PROTECT : 0);
            if (write_image(adapter, flash, plan, k, last, flags) != 0) return write_failed();
            for (; k < last; ++k)
                if (step_done(adapter, flash, k, false) != 0) return -1;
            if (step_done(adapter, flash, k, false) != 0) return -1;
            continue;
        }
        say(plan, s);
        const bool step_failed = carry_out(adapter, flash, plan, s) != 0;
        if (step_failed) {
            if (s.kind == STEP_ERASE) return -1;
            failed = true;
            save_failed |= (s.flags & STEP_SAVES) != 0;
            if (s.kind != STEP_MOVE && !(s.flags & STEP_MAY_FAIL)) return write_failed();
        } else if (s.kind == STEP_WRITE || s.kind == STEP_HEADER) {
            if (s.say != SAY_AUTOLOAD_ONLY) print_written();
        }
        if (s.flags & STEP_NO_AUTOLOAD) print("Didn't find suitable autoload\n");
        // A save that failed is done again by the next run.
        if (!save_failed && step_done(adapter, flash, k, step_failed) != 0) return -1;
    }
    if (save_failed) return -1;
    if (plan_finished(adapter, flash) != 0) return 1;
    return failed ? 1 : 0;
}

}  // namespace

int carry_out_plan(AdapterInfo* adapter, FlashInfo* flash, const UpdatePlan& plan, uint32_t from) {
    const int result = carry_out_steps(adapter, flash, plan, from);
    // A plan of this run that stopped before its first erase or program
    // left nothing torn: it goes.
    if (result < 0 && s_PlanFile != nullptr && s_PlanFresh && g_FlashChanges == s_ChangesAtKeep) {
        fclose(s_PlanFile);
        s_PlanFile = nullptr;
        remove_record(adapter, flash);
    }
    return result;
}

// ---- the record on the disk ----

namespace {

// The file: the magic, the plan (an intent record is its kept part), the
// CRC register from 0xFFFFFFFF over both; then one byte per step done, in
// order.
constexpr uint32_t RECORD_SIZE = sizeof PLAN_MAGIC + sizeof(UpdatePlan) + 4;

uint32_t record_crc(const uint8_t* record) { return crc32_update(0xFFFFFFFF, record, RECORD_SIZE - 4); }

// Every step's range, from the first byte any step writes to the last.
void plan_range(UpdatePlan* plan) {
    uint32_t low = 0xFFFFFFFF, high = 0;
    for (uint32_t k = 0; k < plan->count; ++k) {
        const PlanStep& s = plan->steps[k];
        if (!writes(s)) continue;
        if (s.address < low) low = s.address;
        if (s.address + s.length > high) high = s.address + s.length;
    }
    plan->kept.address = low;
    plan->kept.length = high > low ? high - low : 0;
}

// [at, at + length) is one the plan's steps from `first` up to `last` have
// not written.
bool untouched(const UpdatePlan& plan, uint32_t first, uint32_t last, uint32_t at, uint32_t length) {
    for (uint32_t k = first; k <= last && k < plan.count; ++k) {
        const PlanStep& s = plan.steps[k];
        if (writes(s) && meet(s.address, s.length, at, length)) return false;
    }
    return true;
}

// What the finished step k left is on the flash, wherever no step after it
// up to the one begun has written since (for a move, nor over its source):
// the evidence that this flash is the one the plan was carried out on.
bool step_holds(AdapterInfo* adapter, FlashInfo* flash, const UpdatePlan& plan, uint32_t k, uint32_t begun) {
    const PlanStep& s = plan.steps[k];
    const bool move = s.kind == STEP_MOVE;
    if (!writes(s) || !untouched(plan, k + 1, begun, s.address, s.length) ||
        (move && !untouched(plan, k + 1, begun, s.source, s.length)))
        return true;
    static ImageSource image;
    static FlashSource from;
    WriteSource source = erased_source();
    if (erases(plan, s)) {
    } else if (s.kind == STEP_HEADER) {
        rebuild_single_header(plan);
        source = memory_source(g_ImageBuffer);
    } else if (move) {
        from = {adapter, flash, s.source};
        source = flash_source(&from);
    } else {
        image = {s.source, s.address, s.length, 15};
        source = {image_bytes, &image, nullptr};
    }
    return flash_holds_source(adapter, flash, s.address, s.length, source);
}

// What the decisions were read from holds what it held, wherever the steps
// begun so far have not written: the next step, and all of the rebuilt
// image when it is that. What the steps done left is there.
bool plan_holds(AdapterInfo* adapter, FlashInfo* flash, const UpdatePlan& plan, uint32_t done) {
    uint32_t begun = done;
    while (begun + 1 < plan.count && (plan.steps[begun].flags & plan.steps[begun + 1].flags & STEP_JOINED)) ++begun;
    for (int w = 0; w < PLAN_WITNESSES; ++w) {
        const uint32_t at = plan.witness_at[w];
        if (untouched(plan, 0, begun, at, 4) && flash_word(adapter, flash, at) != plan.witness[w]) return false;
    }
    // The marks of the steps done follow the record in the work buffer,
    // which the checks use.
    uint8_t marks[MAX_PLAN_STEPS];
    memcpy(marks, g_WorkBuffer + RECORD_SIZE, done);
    for (uint32_t k = 0; k < done; ++k) {
        if (!(marks[k] & STEP_FAILED) && !step_holds(adapter, flash, plan, k, begun)) return false;
    }
    return true;
}

// What the record is for, and how to finish it or give it up.
void describe(const char* path, const AdapterInfo* adapter, uint32_t done) {
    const KeptWrite& k = g_UpdatePlan.kept;
    static const char* const WHAT[] = {"update", "write", "erase"};
    print("It is the %s", WHAT[k.kind - 1]);
    if (k.kind != KEPT_UPDATE) print(" of %lX bytes at %5.5lX", (unsigned long)k.length, (unsigned long)k.address);
    print_location(adapter);
    if (k.kind != KEPT_ERASE) print(" with a file of CRC %8.8lX", (unsigned long)k.file_crc);
    if (k.kind == KEPT_UPDATE) print(", at step %d of %d", (int)done + 1, (int)g_UpdatePlan.count);
    print(": finish it with \"%s %s\", or ", g_ProgramName, k.words);
    give_up_line(path);
}

// The kept record is carried on by this run: the protect bits its write
// lifted go back at this run's end.
int carried_on(FlashInfo* flash, int result) {
    if (flash->kept_status == 0) flash->kept_status = g_UpdatePlan.kept.user_status;
    return result;
}

// A write over [address, address + length) writes over the whole range of
// the kept record: nothing of that is left torn.
bool covers(uint32_t address, uint32_t length) {
    const KeptWrite& k = g_UpdatePlan.kept;
    return length != 0 && address <= k.address && length >= k.length && k.address - address <= length - k.length;
}

int kept_and_said(const char* path, const AdapterInfo* adapter, uint32_t done, const char* why) {
    run_files(-1, PLAN_KEPT);
    journal_kept(path, why);
    describe(path, adapter, done);
    return -1;
}

// Reads the flash's record into g_UpdatePlan, and the marks of its steps
// done behind it in the work buffer (free between writes; the image buffer
// may hold the data of the write to come). 0: none, or "-o". 1: read, *done
// its steps done. -1: one that cannot be used, reported.
int read_kept(const AdapterInfo* adapter, const FlashInfo* flash, char (&path)[KEPT_PATH_SIZE], uint32_t* done) {
    *done = 0;
    if (mode_is(MODE_TO_FILE)) return 0;
    int found;
    FILE* file = open_kept(path, adapter, flash, "PLN", &found);
    if (file == nullptr) return found;
    const uint8_t* record = g_WorkBuffer;
    const uint32_t got = (uint32_t)fread(g_WorkBuffer, 1, RECORD_SIZE + MAX_PLAN_STEPS + 1, file);
    fclose(file);
    UpdatePlan& plan = g_UpdatePlan;
    memcpy(&plan, record + sizeof PLAN_MAGIC, sizeof plan);
    bool sound = got >= RECORD_SIZE && memcmp(record, PLAN_MAGIC, sizeof PLAN_MAGIC) == 0 &&
                 load_u32(record + RECORD_SIZE - 4) == record_crc(record) && plan.count <= MAX_PLAN_STEPS &&
                 got - RECORD_SIZE <= plan.count && plan.kept.kind >= KEPT_UPDATE && plan.kept.kind <= KEPT_ERASE;
    for (uint32_t k = 0; sound && k < got - RECORD_SIZE; ++k) sound = (record[RECORD_SIZE + k] & ~STEP_FAILED) == k;
    if (!sound) return unreadable(path, "is damaged");
    *done = got - RECORD_SIZE;
    plan.kept.words[KEPT_WORDS - 1] = 0;
    return 1;
}

// Lifts the protection over the record's range, then writes g_UpdatePlan as
// the flash's record (in place of one a write over its whole range
// replaces) and puts it on the disk; a plan's file stays open for the
// steps done.
int save_record(AdapterInfo* adapter, FlashInfo* flash) {
    UpdatePlan& plan = g_UpdatePlan;
    s_ChangesAtKeep = g_FlashChanges;
    if (mode_is(MODE_TO_FILE)) return 0;
    // Both names are the program's own before anything is written.
    char path[KEPT_PATH_SIZE];
    int kind = kept_path(path, adapter, flash, "TMP");
    if (kind != FILE_ABSENT && kind != FILE_REGULAR) return refuse_own_name(path, kind);
    kind = kept_path(path, adapter, flash, "PLN");
    if (kind != FILE_ABSENT && kind != FILE_REGULAR) return refuse_own_name(path, kind);
    if (lift_protection(adapter, flash, plan.kept.address, plan.kept.length) != 0) return -1;
    // The user's protect bits go back at the end, also of the run that
    // finishes this write after a cut.
    plan.kept.user_status = flash->kept_status;
    uint32_t crc = crc32_update(0xFFFFFFFF, reinterpret_cast<const uint8_t*>(PLAN_MAGIC), sizeof PLAN_MAGIC);
    crc = crc32_update(crc, reinterpret_cast<const uint8_t*>(&plan), sizeof plan);
    const bool update = plan.kept.kind == KEPT_UPDATE;
    // A record this write writes over is written again in place: cut short,
    // it reads as damaged, never as no record at all.
    FILE* file = write_kept(kind == FILE_REGULAR ? rewrite_own_file(path) : create_kept(path, adapter, flash, "PLN"),
                            path, PLAN_MAGIC, sizeof PLAN_MAGIC, &plan, sizeof plan, crc, update);
    if (file == nullptr) return -1;
    // Room for a journal beside the record, once the record takes its own.
    if (journal_room(adapter, flash) != 0) {
        if (update) fclose(file);
        remove_record(adapter, flash);
        return -1;
    }
    if (update) {
        s_PlanFile = file;
        s_PlanFresh = true;
    }
    run_files(-1, PLAN_LEFT);
    return 0;
}

}  // namespace

void name_write(KeptWrite* kept, const AdapterInfo* adapter, const FlashInfo* flash, uint8_t kind, bool protect,
                uint32_t crc, uint32_t size) {
    *kept = KeptWrite{identity_of(adapter, flash), kind, protect, {}, crc, size, 0, 0, 0, {}, {}};
    // The words as given, cut to fit.
    char* to = kept->words;
    char* const end = kept->words + KEPT_WORDS - 1;
    for (int i = 1; i < g_ArgumentCount; ++i) {
        for (const char* c = g_Arguments[i]; *c != 0 && to < end; ++c) *to++ = *c;
        if (i + 1 < g_ArgumentCount && to < end) *to++ = ' ';
    }
}

int remove_record(const AdapterInfo* adapter, const FlashInfo* flash) {
    if (remove_kept(adapter, flash, "PLN") != 0) return -1;
    run_files(-1, 0, PLAN_LEFT);
    return 0;
}

uint32_t file_crc(uint32_t size) { return ~crc_of_file_range(0xFFFFFFFF, 0, size); }

uint32_t named_file_crc(const char* name, uint32_t* size) {
    FILE* file = name != nullptr ? open_image_stream(name, "rb") : nullptr;
    *size = 0;
    if (file == nullptr) return 0;
    uint8_t piece[256];
    uint32_t crc = 0xFFFFFFFF;
    for (size_t n; (n = fread(piece, 1, sizeof piece, file)) > 0; *size += (uint32_t)n)
        crc = crc32_update(crc, piece, (uint16_t)n);
    fclose(file);
    return ~crc;
}

uint32_t bios_file_crc() {
    uint32_t size;
    return named_file_crc(file_given(g_FlashOptions.argc, g_FlashOptions.argv, "-b"), &size);
}

int save_plan(UpdatePlan* plan, AdapterInfo* adapter, FlashInfo* flash, bool resumed) {
    if (resumed) return lift_protection(adapter, flash, plan->kept.address, plan->kept.length);
    s_PlanFile = nullptr;
    // A plan that writes nothing needs no record.
    plan_range(plan);
    return plan->kept.length == 0 ? 0 : save_record(adapter, flash);
}

uint32_t flash_word(AdapterInfo* adapter, FlashInfo* flash, uint32_t at) {
    uint8_t bytes[4];
    // A chip smaller than the address would answer from another place.
    if (flash->size < 4 || at > flash->size - 4) return 0;
    return adapter->ops.op_read(adapter, flash, at, bytes, 4) == 0 ? load_u32(bytes) : 0;
}

int find_kept_plan(AdapterInfo* adapter, FlashInfo* flash, uint32_t* done, uint32_t address, uint32_t length) {
    s_PlanFile = nullptr;
    char path[KEPT_PATH_SIZE];
    const int found = read_kept(adapter, flash, path, done);
    if (found < 0) run_files(-1, PLAN_KEPT);
    if (found <= 0) return found;
    if (covers(address, length)) {
        run_files(-1, PLAN_RESUMED);
        return carried_on(flash, 0);
    }
    const UpdatePlan& plan = g_UpdatePlan;
    KeptWrite asked;
    name_write(&asked, adapter, flash, KEPT_UPDATE, g_FlashOptions.protect, g_ImageHeader.crc32, g_ImageFile.size);
    const char* why = "is for another write";
    if (memcmp(&asked, &plan.kept, KEPT_IDENTITY) == 0 && plan.request == (g_ModeFlags & PLAN_REQUEST_MODES) &&
        plan.image_length == g_ImageHeader.image_length && plan.bios_file_crc == bios_file_crc())
        why = plan_holds(adapter, flash, plan, *done) ? nullptr : "does not match the flash";
    if (why != nullptr) return kept_and_said(path, adapter, *done, why);
    print("Finishing an interrupted update from step %d of %d\n", (int)*done + 1, (int)plan.count);
    s_PlanFile = open_own_file(path, true);
    if (s_PlanFile == nullptr) return unreadable(path, "cannot be read");
    s_PlanFresh = false;
    s_ChangesAtKeep = g_FlashChanges;
    run_files(-1, PLAN_RESUMED | PLAN_LEFT);
    return carried_on(flash, 1);
}

int check_kept(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, uint32_t length) {
    char path[KEPT_PATH_SIZE];
    uint32_t done;
    const int found = read_kept(adapter, flash, path, &done);
    if (found < 0) run_files(-1, PLAN_KEPT);
    if (found <= 0) return found;
    if (!covers(address, length)) return kept_and_said(path, adapter, done, "is for another write");
    run_files(-1, PLAN_RESUMED);
    return carried_on(flash, 0);
}

int keep_write(AdapterInfo* adapter, FlashInfo* flash, uint8_t kind, uint32_t address, uint32_t length,
               uint32_t crc, uint32_t size) {
    g_UpdatePlan = UpdatePlan{};
    KeptWrite& k = g_UpdatePlan.kept;
    name_write(&k, adapter, flash, kind, false, crc, size);
    k.address = address;
    k.length = length;
    return save_record(adapter, flash);
}

int drop_write(const AdapterInfo* adapter, const FlashInfo* flash, int result) {
    if (mode_is(MODE_TO_FILE) || (result != 0 && g_FlashChanges != s_ChangesAtKeep)) return result;
    return remove_record(adapter, flash) == 0 ? result : -1;
}

void list_kept(AdapterInfo* adapter) {
    for (int i = 0; i < adapter->flash_count && i < 2; ++i) {
        FlashInfo* flash = adapter->flash[i];
        replay_journal(adapter, flash, true);
        char path[KEPT_PATH_SIZE];
        uint32_t done;
        if (read_kept(adapter, flash, path, &done) <= 0) continue;
        print("Journal %s is kept\n", path);
        describe(path, adapter, done);
    }
}
