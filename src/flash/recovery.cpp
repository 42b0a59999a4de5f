// The recovery of an interrupted write: the unit a cut left behind is put
// back from the flash's journal before the next command writes the flash.
#include <cstring>

#include "base/buffers.h"
#include "base/globals.h"
#include "base/output.h"
#include "base/run.h"
#include "flash/engine.h"
#include "flash/journal.h"

namespace {

// The old bytes are read from the journal itself as the unit is written:
// the work buffer is the engine's.
const uint8_t* from_journal(void* context, uint32_t offset, uint32_t length, uint8_t* buffer) {
    FILE* file = static_cast<FILE*>(context);
    if (fseek(file, (long)(sizeof(JournalHeader) + offset), SEEK_SET) != 0 || fread(buffer, 1, length, file) != length)
        return nullptr;
    return buffer;
}

// What a journal is for, and what to do with it.
void describe(const char* path, const JournalHeader& h, const AdapterInfo* adapter, bool usable) {
    print("It keeps %lX bytes at %5.5lX", (unsigned long)h.size, (unsigned long)h.address);
    print_location(adapter);
    print(" for a write of %lX bytes at %5.5lX", (unsigned long)h.write_length, (unsigned long)h.write_address);
    if (usable) {
        print("; the next write of this flash puts them back\n");
        return;
    }
    print(": ");
    give_up_line(path);
}

// Opens and reads the flash's journal: 1 and the file when it is sound, 0
// when there is none, -1 when it cannot be used (reported).
int open_journal(char (&path)[KEPT_PATH_SIZE], const AdapterInfo* adapter, const FlashInfo* flash,
                 JournalHeader* h, FILE** file) {
    int found;
    *file = open_kept(path, adapter, flash, "JNL", &found);
    if (*file == nullptr) return found;
    if (read_journal(*file, h)) return 1;
    fclose(*file);
    return unreadable(path, "is damaged");
}

}  // namespace

int replay_journal(AdapterInfo* adapter, FlashInfo* flash, bool listing) {
    if (mode_is(MODE_TO_FILE)) return 0;
    char path[KEPT_PATH_SIZE];
    JournalHeader h{};
    FILE* file = nullptr;
    const int found = open_journal(path, adapter, flash, &h, &file);
    if (found < 0 && !listing) run_files(-1, JOURNAL_KEPT);
    if (found <= 0) return found;
    if (listing) {
        fclose(file);
        print("Journal %s is kept\n", path);
        describe(path, h, adapter, same_flash(h, adapter, flash) && unit_as_left(adapter, flash, h));
        return 0;
    }
    const char* why = nullptr;
    if (!same_flash(h, adapter, flash))
        why = "is for another write";
    else if (!unit_as_left(adapter, flash, h))
        why = "does not match the flash";
    else if (lift_protection(adapter, flash, h.address, h.size) != 0)
        why = "could not be put back";
    if (why == nullptr) {
        print("Restoring %lX bytes at %5.5lX from an interrupted write\n", (unsigned long)h.size,
              (unsigned long)h.address);
        // The whole unit is written, so nothing around it needs a journal.
        WriteJob job = write_job(adapter, flash, h.address, h.size, {from_journal, file, nullptr}, WRITE_CHANGES);
        job.unit = h.size;
        job.work = g_WorkBuffer;
        if (flash_write(adapter, flash, &job) != 0) why = "could not be put back";
        if (why == nullptr) run_files(-1, JOURNAL_RESTORED);
    }
    fclose(file);
    if (why == nullptr) return journal_clear(adapter, flash);
    run_files(-1, JOURNAL_KEPT);
    journal_kept(path, why);
    describe(path, h, adapter, false);
    return -1;
}
