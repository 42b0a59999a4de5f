#include "adapters/journal.h"

#include <cstring>

#include "base/buffers.h"
#include "base/crc32.h"
#include "base/globals.h"
#include "base/output.h"
#include "platform/own_file.h"

namespace {

constexpr char MAGIC[8] = {'K', 'S', 'F', 'J', 'N', 'L', '0', '3'};
// The room probe: its own name and magic, so that no reader takes it for
// a journal or a plan.
constexpr char PROBE_MAGIC[8] = {'K', 'S', 'F', 'R', 'O', 'O', 'M', '1'};
constexpr uint32_t CRC_PIECE = 16384;  // the CRC takes at most 64 KB at a time
// The fingerprint looks this far out from the unit, a piece at a time.
constexpr uint32_t PIECE = 0x1000;
constexpr uint32_t PIECES = 8;

// The place cannot take files: they go to the current folder.
bool s_InCurrent;

uint32_t crc_of(uint32_t crc, const uint8_t* data, uint32_t length) {
    for (uint32_t done = 0; done < length; done += CRC_PIECE) {
        const uint32_t n = length - done < CRC_PIECE ? length - done : CRC_PIECE;
        crc = crc32_update(crc, data + done, (uint16_t)n);
    }
    return crc;
}

bool is_power_of_two(uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

void name(char (&path)[KEPT_PATH_SIZE], const AdapterInfo* adapter, const FlashInfo* flash, const char* extension,
          bool current) {
    size_t n = 0;
    const char* folder = state_folder(&n);
    if (current || n > KEPT_PATH_SIZE - 16) n = 0;
    memcpy(path, folder, n);
    sprintf(path + n, "KS%02X%02X%X%X.%s", (unsigned)adapter->bus, (unsigned)(adapter->devfn >> 3),
            (unsigned)(adapter->devfn & 7), (unsigned)(flash->chip_select & 0xF), extension);
}

// The CRC of [at, at + PIECE) of the flash, and whether it holds a byte
// that is not 0xFF; false when it cannot be read.
bool piece_crc(AdapterInfo* adapter, FlashInfo* flash, uint32_t at, uint32_t* crc, bool* written) {
    uint8_t bytes[256];
    *crc = 0xFFFFFFFF;
    *written = false;
    for (uint32_t done = 0; done < PIECE; done += sizeof bytes) {
        if (adapter->ops.op_read(adapter, flash, at + done, bytes, sizeof bytes) != 0) return false;
        for (uint8_t b : bytes) *written |= b != 0xFF;
        *crc = crc32_update(*crc, bytes, sizeof bytes);
    }
    return true;
}

// The nearest piece outside [start, end) that is not erased, looking down
// (side 0) or up (side 1) from it: what another board, or a blank one,
// tells apart. Erased bytes prove nothing.
void fingerprint(AdapterInfo* adapter, FlashInfo* flash, uint32_t start, uint32_t end, JournalHeader* h) {
    for (int side = 0; side < 2; ++side) {
        h->near_at[side] = NO_PIECE;
        for (uint32_t k = 0; k < PIECES; ++k) {
            const uint32_t at = side == 0 ? start - (k + 1) * PIECE : end + k * PIECE;
            if (side == 0 ? start < (k + 1) * PIECE : at > flash->size - PIECE || flash->size < PIECE) break;
            bool written;
            if (!piece_crc(adapter, flash, at, &h->near_crc[side], &written)) break;
            if (!written) continue;
            h->near_at[side] = at;
            break;
        }
    }
}

// The fingerprint holds: each piece that held data holds it still.
bool near_pieces_hold(AdapterInfo* adapter, FlashInfo* flash, const JournalHeader& h) {
    for (int side = 0; side < 2; ++side) {
        uint32_t crc;
        bool written;
        if (h.near_at[side] == NO_PIECE) continue;
        if (h.near_at[side] > flash->size - PIECE || !piece_crc(adapter, flash, h.near_at[side], &crc, &written) ||
            crc != h.near_crc[side])
            return false;
    }
    return true;
}

// The unit still looks as the interrupted write left it: around the range,
// each byte holds the journal's, or is on its way there (erased, or
// programmed part of the way, so that it keeps all of the journal byte's 1
// bits). Anything else was written since. Erased bytes are no evidence
// that the journal is this flash's: without a piece of the fingerprint,
// some kept byte that is not 0xFF must be back already.
bool unit_as_left(AdapterInfo* adapter, FlashInfo* flash, const JournalHeader& h) {
    bool evidence = h.near_at[0] != NO_PIECE || h.near_at[1] != NO_PIECE;
    for (uint32_t done = 0; done < h.size;) {
        const uint32_t n = h.size - done < IMAGE_BUFFER_SIZE ? h.size - done : IMAGE_BUFFER_SIZE;
        if (adapter->ops.op_read(adapter, flash, h.address + done, g_ImageBuffer, n) != 0) return false;
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t at = done + i;
            const uint8_t old = g_WorkBuffer[at];
            if (at >= h.first && at - h.first < h.count) continue;
            if ((g_ImageBuffer[i] & old) != old) return false;
            evidence |= old != 0xFF && g_ImageBuffer[i] == old;
        }
        done += n;
    }
    return evidence && near_pieces_hold(adapter, flash, h);
}

// The old bytes are read from the journal itself as the unit is written:
// the work buffer is the engine's.
const uint8_t* from_journal(void* context, uint32_t offset, uint32_t length, uint8_t* buffer) {
    FILE* file = static_cast<FILE*>(context);
    if (fseek(file, (long)(sizeof(JournalHeader) + offset), SEEK_SET) != 0 || fread(buffer, 1, length, file) != length)
        return nullptr;
    return buffer;
}

bool same_flash(const JournalHeader& h, const AdapterInfo* a, const FlashInfo* f) {
    return a->bus == h.bus && a->devfn == h.devfn && a->device_id == h.device_id && f->flash_id == h.flash_id &&
           f->chip_select == h.chip_select && (f->sector_size == h.size || f->block_size == h.size) &&
           h.address % h.size == 0 && h.address < f->size && h.size <= f->size - h.address;
}

// What a journal is for, and what to do with one that cannot be used.
void describe(const char* path, const JournalHeader& h, const AdapterInfo* adapter, bool usable) {
    print("It keeps %lX bytes at %5.5lX", (unsigned long)h.size, (unsigned long)h.address);
    print_location(" of %02X:%02X.%X", adapter);
    print(" for a write of %lX bytes at %5.5lX", (unsigned long)h.write_length, (unsigned long)h.write_address);
    if (usable)
        print("; the next write or erase of this flash puts them back\n");
    else
        print(": remove %s to give them up; the flash keeps what it holds now\n", path);
}

// Opens and reads the flash's journal: 1 and the file when it is sound, 0
// when there is none, -1 when it cannot be used (reported).
int open_journal(char (&path)[KEPT_PATH_SIZE], const AdapterInfo* adapter, const FlashInfo* flash,
                 JournalHeader* h, FILE** file) {
    const int kind = kept_path(path, adapter, flash, "JNL");
    if (kind == FILE_ABSENT) return 0;
    if (kind != FILE_REGULAR) return refuse_own_name(path, kind);
    *file = open_own_file(path);
    if (*file == nullptr) return journal_kept(path, "cannot be read");
    if (read_journal(*file, h)) return 1;
    fclose(*file);
    return journal_kept(path, "is damaged");
}

}  // namespace

void print_location(const char* format, const AdapterInfo* adapter) {
    print(format, (unsigned)adapter->bus, (unsigned)(adapter->devfn >> 3), (unsigned)(adapter->devfn & 7));
}

int kept_path(char (&path)[KEPT_PATH_SIZE], const AdapterInfo* adapter, const FlashInfo* flash,
              const char* extension) {
    for (int current = 0; current < 2; ++current) {
        name(path, adapter, flash, extension, current != 0);
        const int kind = own_file_kind(path);
        if (kind != FILE_ABSENT) return kind;
    }
    name(path, adapter, flash, extension, s_InCurrent);
    return FILE_ABSENT;
}

int journal_kept(const char* path, const char* why) {
    print("Journal %s %s; it is kept\n", path, why);
    return -1;
}

int refuse_own_name(const char* path, int kind) {
    return journal_kept(path, kind == FILE_LINK ? "is a link" : "is not a file");
}

bool read_journal(FILE* file, JournalHeader* h) {
    if (fread(h, 1, sizeof *h, file) != sizeof *h || memcmp(h->magic, MAGIC, sizeof MAGIC) != 0) return false;
    // The sizes come from the file: the unit must fit the buffer it is read
    // into and the range the unit.
    if (!is_power_of_two(h->size) || h->size > WORK_BUFFER_SIZE || h->first > h->size ||
        h->count > h->size - h->first)
        return false;
    uint32_t crc;
    if (fread(g_WorkBuffer, 1, h->size, file) != h->size || fread(&crc, 1, 4, file) != 4 || fgetc(file) != EOF)
        return false;
    return crc_of(crc32_update(0xFFFFFFFF, reinterpret_cast<const uint8_t*>(h), sizeof *h), g_WorkBuffer, h->size) ==
           crc;
}

int journal_save(AdapterInfo* adapter, FlashInfo* flash, const WriteJob& job, const UnitPlan& plan) {
    // A journal left by an earlier write holds the only copy of its unit.
    char path[KEPT_PATH_SIZE];
    const int kind = kept_path(path, adapter, flash, "JNL");
    if (kind != FILE_ABSENT) {
        print("Journal %s of an interrupted write is still here; nothing erased\n", path);
        return -1;
    }
    JournalHeader h = {{}, adapter->bus, adapter->devfn, adapter->device_id, flash->chip_select, {},
                       flash->flash_id, plan.address, plan.size, plan.first, plan.count, job.address, job.length,
                       {}, {}};
    memcpy(h.magic, MAGIC, sizeof MAGIC);
    fingerprint(adapter, flash, plan.address, plan.address + plan.size, &h);
    const uint32_t crc = crc_of(crc32_update(0xFFFFFFFF, reinterpret_cast<const uint8_t*>(&h), sizeof h), job.work,
                                plan.size);

    FILE* file = create_own_file(path, "wb");
    bool written = file != nullptr && fwrite(&h, 1, sizeof h, file) == sizeof h &&
                   fwrite(job.work, 1, plan.size, file) == plan.size && fwrite(&crc, 1, 4, file) == 4 &&
                   commit_file(file, path) == 0;
    if (file != nullptr && fclose(file) != 0) written = false;
    if (!written) {
        // Half a journal must not pass for one at the next start.
        if (file != nullptr) remove(path);
        print("Journal %s could not be written; nothing erased\n", path);
        return -1;
    }
    return 0;
}

int journal_clear(const AdapterInfo* adapter, const FlashInfo* flash) {
    char path[KEPT_PATH_SIZE];
    if (kept_path(path, adapter, flash, "JNL") == FILE_REGULAR && remove_committed(path) == 0) return 0;
    print("Journal %s could not be removed\n", path);
    return -1;
}

int journal_first(AdapterInfo* adapter, FlashInfo* flash, uint32_t record) {
    // The file device of "-o" writes no flash, so no journal can be at stake.
    if (mode_is(MODE_TO_FILE)) return 0;
    uint32_t size = flash->block_size > flash->sector_size ? flash->block_size : flash->sector_size;
    if (size > WORK_BUFFER_SIZE) size = WORK_BUFFER_SIZE;
    size += sizeof(JournalHeader) + 4 + record;
    char path[KEPT_PATH_SIZE];
    for (int current = 0; current < 2; ++current) {
        name(path, adapter, flash, "TMP", current != 0);
        const int kind = own_file_kind(path);
        // A probe a cut left behind is only a probe.
        if (kind == FILE_REGULAR) remove(path);
        if (kind != FILE_ABSENT && kind != FILE_REGULAR) return refuse_own_name(path, kind);
        FILE* file = create_own_file(path, "wb");
        if (file == nullptr) continue;  // a place that cannot take files: the current folder
        bool written = fwrite(PROBE_MAGIC, 1, sizeof PROBE_MAGIC, file) == sizeof PROBE_MAGIC;
        for (uint32_t done = sizeof PROBE_MAGIC; written && done < size; done += IMAGE_BUFFER_SIZE) {
            const uint32_t n = size - done < IMAGE_BUFFER_SIZE ? size - done : IMAGE_BUFFER_SIZE;
            written = fwrite(g_ImageBuffer, 1, n, file) == n;
        }
        written = written && commit_file(file, path) == 0;
        if (fclose(file) != 0) written = false;
        remove(path);
        if (!written) break;
        s_InCurrent = current != 0;
        return replay_journal(adapter, flash);
    }
    print("Journal %s could not be written; nothing erased\n", path);
    return -1;
}

int replay_journal(AdapterInfo* adapter, FlashInfo* flash) {
    if (mode_is(MODE_TO_FILE)) return 0;
    char path[KEPT_PATH_SIZE];
    JournalHeader h{};
    FILE* file = nullptr;
    const int found = open_journal(path, adapter, flash, &h, &file);
    if (found <= 0) return found;
    const char* why = nullptr;
    if (!same_flash(h, adapter, flash))
        why = "is for another adapter or flash";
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
    }
    fclose(file);
    if (why == nullptr) return journal_clear(adapter, flash);
    journal_kept(path, why);
    describe(path, h, adapter, false);
    return -1;
}

void list_journal(AdapterInfo* adapter, FlashInfo* flash) {
    char path[KEPT_PATH_SIZE];
    JournalHeader h{};
    FILE* file = nullptr;
    if (open_journal(path, adapter, flash, &h, &file) <= 0) return;
    fclose(file);
    print("Journal %s is kept\n", path);
    describe(path, h, adapter, same_flash(h, adapter, flash) && unit_as_left(adapter, flash, h));
}
