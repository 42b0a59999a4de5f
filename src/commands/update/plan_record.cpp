// The flash's record on the disk: the plan of an update with a mark per
// step done, or the intent of a write of one range, and what a run looks
// up in it before it writes.
#include "commands/update/plan_record.h"

#include <cstdio>
#include <cstring>

#include "flash/journal.h"
#include "flash/engine.h"
#include "base/globals.h"
#include "base/image_stream.h"
#include "base/crc32.h"
#include "base/options.h"
#include "base/output.h"
#include "base/run.h"
#include "image/image_file.h"
#include "commands/flash_options.h"
#include "commands/update/plan.h"
#include "commands/update/plan_steps.h"
#include "platform/own_file.h"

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

// The file: the magic, the plan (an intent record is its kept part), the
// CRC register from 0xFFFFFFFF over both; then one byte per step done, in
// order.
constexpr uint32_t RECORD_SIZE = sizeof PLAN_MAGIC + sizeof(UpdatePlan) + 4;

uint32_t record_crc(const uint8_t* record) { return crc32_update(0xFFFFFFFF, record, RECORD_SIZE - 4); }

// Fills the record of a write: the flash, what it is, the file and the
// command's words; no range.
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

// Removes the flash's record and puts the removal on the disk. 0, or -1
// with a message.
int remove_record(const AdapterInfo* adapter, const FlashInfo* flash) {
    if (remove_kept(adapter, flash, "PLN") != 0) return -1;
    run_files(-1, 0, PLAN_LEFT);
    return 0;
}

// The CRC-32 of the "-b" file of the command line, 0 without one.
uint32_t bios_file_crc() {
    uint32_t size;
    return named_file_crc(file_given(g_FlashOptions.argc, g_FlashOptions.argv, "-b"), &size);
}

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
        rebuild_single_header(plan.order);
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

void name_plan(UpdatePlan* plan, const AdapterInfo* adapter, const FlashInfo* flash, bool protect,
               const FlashHeld& held) {
    name_write(&plan->kept, adapter, flash, KEPT_UPDATE, protect, g_ImageHeader.crc32, g_ImageFile.size);
    plan->image_length = g_ImageHeader.image_length;
    plan->bios_file_crc = bios_file_crc();
    memcpy(plan->witness_at, held.witness_at, sizeof plan->witness_at);
    memcpy(plan->witness, held.witness, sizeof plan->witness);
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

int save_plan(UpdatePlan* plan, AdapterInfo* adapter, FlashInfo* flash, bool resumed) {
    if (resumed) return lift_protection(adapter, flash, plan->kept.address, plan->kept.length);
    s_PlanFile = nullptr;
    // A plan that writes nothing needs no record.
    plan_range(plan);
    return plan->kept.length == 0 ? 0 : save_record(adapter, flash);
}

int step_done(const AdapterInfo* adapter, const FlashInfo* flash, uint32_t k, bool failed) {
    if (s_PlanFile == nullptr) return 0;
    char path[KEPT_PATH_SIZE];
    kept_path(path, adapter, flash, "PLN");
    if (fputc((int)(k | (failed ? STEP_FAILED : 0)), s_PlanFile) != EOF && commit_file(s_PlanFile, path) == 0) return 0;
    print("Journal %s could not be written\n", path);
    return -1;
}

int plan_finished(const AdapterInfo* adapter, const FlashInfo* flash) {
    if (s_PlanFile == nullptr) return 0;
    fclose(s_PlanFile);
    s_PlanFile = nullptr;
    return remove_record(adapter, flash);
}

void plan_stopped(const AdapterInfo* adapter, const FlashInfo* flash) {
    if (s_PlanFile == nullptr || !s_PlanFresh || g_FlashChanges != s_ChangesAtKeep) return;
    fclose(s_PlanFile);
    s_PlanFile = nullptr;
    remove_record(adapter, flash);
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
