// The plan of a full-image update: its steps, the checks of where they
// write, the loop that carries them out and the record on the disk.
#include "commands/update_plan.h"

#include <cstdio>
#include <cstring>

#include "adapters/journal.h"
#include "adapters/update.h"
#include "base/image_stream.h"
#include "base/crc32.h"
#include "base/output.h"
#include "base/run.h"
#include "commands/engine.h"
#include "image/versions.h"
#include "platform/own_file.h"

UpdatePlan g_UpdatePlan;

namespace {

constexpr char PLAN_MAGIC[8] = {'K', 'S', 'F', 'P', 'L', 'N', '0', '1'};

// The plan in progress is on the disk: each step done is added to it.
bool s_PlanOnDisk;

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
    plan->bus = adapter->bus;
    plan->devfn = adapter->devfn;
    plan->device_id = adapter->device_id;
    plan->flash_id = flash->flash_id;
    plan->chip_select = flash->chip_select;
    plan->protect = protect;
    plan->image_crc = g_ImageHeader.crc32;
    plan->image_length = g_ImageHeader.image_length;
    plan->image_size = g_ImageFile.size;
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
// most the step it came in, whose sources no later step has touched yet.
int step_done(uint32_t k) {
    if (!s_PlanOnDisk) return 0;
    FILE* file = fopen(PLAN_NAME, "ab");
    bool written = file != nullptr && fputc((int)k, file) != EOF && commit_file(file, PLAN_NAME) == 0;
    if (file != nullptr && fclose(file) != 0) written = false;
    if (written) return 0;
    print("Journal %s could not be written\n", PLAN_NAME);
    return -1;
}

int write_failed() {
    print("Flashing failed!!\n");
    return -1;
}

int plan_finished() {
    if (!s_PlanOnDisk) return 0;
    s_PlanOnDisk = false;
    if (remove_committed(PLAN_NAME) == 0) {
        run_files(-1, 0, PLAN_LEFT);
        return 0;
    }
    print("Journal %s could not be removed\n", PLAN_NAME);
    return -1;
}

int carry_out(AdapterInfo* adapter, FlashInfo* flash, const UpdatePlan& plan, const PlanStep& s) {
    const uint16_t flags = PROGRAM_FROM_FILE | (plan.protect ? PROGRAM_PROTECT : 0);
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

int carry_out_plan(AdapterInfo* adapter, FlashInfo* flash, const UpdatePlan& plan, uint32_t from) {
    bool failed = false;
    bool save_failed = false;
    for (uint32_t k = from; k < plan.count; ++k) {
        const PlanStep& s = plan.steps[k];
        // Nothing is written over areas that could not be saved.
        if (save_failed && !(s.flags & STEP_SAVES)) return -1;
        if (s.flags & STEP_JOINED) {
            uint32_t last = k;
            while (last + 1 < plan.count && (plan.steps[last + 1].flags & STEP_JOINED)) ++last;
            const uint16_t flags = PROGRAM_FROM_FILE | (plan.protect ? PROGRAM_PROTECT : 0);
            if (write_image(adapter, flash, plan, k, last, flags) != 0) return write_failed();
            for (; k < last; ++k)
                if (step_done(k) != 0) return -1;
            if (step_done(k) != 0) return -1;
            continue;
        }
        say(plan, s);
        if (carry_out(adapter, flash, plan, s) != 0) {
            if (s.kind == STEP_ERASE) return -1;
            failed = true;
            save_failed |= (s.flags & STEP_SAVES) != 0;
            if (s.kind != STEP_MOVE && !(s.flags & STEP_MAY_FAIL)) return write_failed();
        } else if (s.kind == STEP_WRITE || s.kind == STEP_HEADER) {
            if (s.say != SAY_AUTOLOAD_ONLY) print_written();
        }
        if (s.flags & STEP_NO_AUTOLOAD) print("Didn't find suitable autoload\n");
        // A save that failed is done again by the next run.
        if (!save_failed && step_done(k) != 0) return -1;
    }
    if (save_failed) return -1;
    if (plan_finished() != 0) return 1;
    return failed ? 1 : 0;
}

// ---- the record on the disk ----

namespace {

// The file: the magic, the plan, the CRC register from 0xFFFFFFFF over
// both; then one byte per step done, in order.
constexpr uint32_t RECORD_SIZE = sizeof PLAN_MAGIC + sizeof(UpdatePlan) + 4;

uint32_t record_crc(const uint8_t* record) { return crc32_update(0xFFFFFFFF, record, RECORD_SIZE - 4); }

bool plan_writes(const UpdatePlan& plan) {
    for (uint32_t k = 0; k < plan.count; ++k) {
        if (writes(plan.steps[k])) return true;
    }
    return false;
}

// The word is one the plan's steps up to `last` have not written yet.
bool untouched(const UpdatePlan& plan, uint32_t last, uint32_t at) {
    for (uint32_t k = 0; k <= last && k < plan.count; ++k) {
        const PlanStep& s = plan.steps[k];
        if (writes(s) && meet(s.address, s.length, at, 4)) return false;
    }
    return true;
}

}  // namespace

int save_plan(const UpdatePlan& plan, const AdapterInfo* adapter, const FlashInfo* flash) {
    s_PlanOnDisk = false;
    // The file device of "-o" writes no flash; a plan that writes nothing
    // needs no record.
    if (mode_is(MODE_TO_FILE) || !plan_writes(plan)) return 0;
    // Any step may need the journal of a unit: no step begins without room for it.
    if (journal_room(adapter, flash) != 0) return -1;
    uint8_t* record = g_ImageBuffer;
    memcpy(record, PLAN_MAGIC, sizeof PLAN_MAGIC);
    memcpy(record + sizeof PLAN_MAGIC, &plan, sizeof plan);
    const uint32_t crc = record_crc(record);
    memcpy(record + RECORD_SIZE - 4, &crc, 4);
    FILE* file = fopen(PLAN_NAME, "wb");
    bool written = file != nullptr && fwrite(record, 1, RECORD_SIZE, file) == RECORD_SIZE &&
                   commit_file(file, PLAN_NAME) == 0;
    if (file != nullptr && fclose(file) != 0) written = false;
    if (!written) {
        if (file != nullptr) remove(PLAN_NAME);
        print("Journal %s could not be written; nothing erased\n", PLAN_NAME);
        return -1;
    }
    s_PlanOnDisk = true;
    run_files(-1, PLAN_LEFT);
    return 0;
}

uint32_t flash_word(AdapterInfo* adapter, FlashInfo* flash, uint32_t at) {
    uint8_t bytes[4];
    // A chip smaller than the address would answer from another place.
    if (flash->size < 4 || at > flash->size - 4) return 0;
    return adapter->ops.op_read(adapter, flash, at, bytes, 4) == 0 ? load_u32(bytes) : 0;
}

int find_kept_plan(AdapterInfo* adapter, FlashInfo* flash, UpdatePlan* plan, uint32_t* done) {
    s_PlanOnDisk = false;
    if (mode_is(MODE_TO_FILE)) return 0;
    const int kind = file_kind(PLAN_NAME);
    if (kind == FILE_ABSENT) return 0;
    if (kind != FILE_REGULAR) return journal_kept(PLAN_NAME, "is not a file");
    FILE* file = fopen(PLAN_NAME, "rb");
    if (file == nullptr) return journal_kept(PLAN_NAME, "cannot be read");
    const uint8_t* record = g_ImageBuffer;
    const uint32_t got = (uint32_t)fread(g_ImageBuffer, 1, RECORD_SIZE + MAX_PLAN_STEPS + 1, file);
    fclose(file);
    memcpy(plan, record + sizeof PLAN_MAGIC, sizeof *plan);
    bool sound = got >= RECORD_SIZE && memcmp(record, PLAN_MAGIC, sizeof PLAN_MAGIC) == 0 &&
                 load_u32(record + RECORD_SIZE - 4) == record_crc(record) && plan->count <= MAX_PLAN_STEPS &&
                 got - RECORD_SIZE <= plan->count;
    *done = got - RECORD_SIZE;
    for (uint32_t k = 0; sound && k < *done; ++k) sound = record[RECORD_SIZE + k] == k;
    if (!sound) return journal_kept(PLAN_NAME, "is damaged");
    if (plan->bus != adapter->bus || plan->devfn != adapter->devfn || plan->device_id != adapter->device_id ||
        plan->flash_id != flash->flash_id || plan->chip_select != flash->chip_select)
        return journal_kept(PLAN_NAME, "is for another adapter or flash");
    if (plan->image_crc != g_ImageHeader.crc32 || plan->image_length != g_ImageHeader.image_length ||
        plan->image_size != g_ImageFile.size || plan->request != (g_ModeFlags & PLAN_REQUEST_MODES))
        return journal_kept(PLAN_NAME, "is for another image or request");
    // What the decisions were read from holds what it held, wherever the
    // steps begun so far have not written: the next step, and all of the
    // rebuilt image when it is that.
    uint32_t begun = *done;
    while (begun + 1 < plan->count && (plan->steps[begun].flags & plan->steps[begun + 1].flags & STEP_JOINED)) ++begun;
    for (int w = 0; w < PLAN_WITNESSES; ++w) {
        const uint32_t at = plan->witness_at[w];
        if (untouched(*plan, begun, at) && flash_word(adapter, flash, at) != plan->witness[w])
            return journal_kept(PLAN_NAME, "does not match the flash");
    }
    print("Finishing an interrupted update from step %d of %d\n", (int)*done + 1, (int)plan->count);
    s_PlanOnDisk = true;
    run_files(-1, PLAN_RESUMED | PLAN_LEFT);
    return 1;
}
