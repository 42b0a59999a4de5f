#include "flash/journal.h"

#include <cstring>

#include "base/buffers.h"
#include "base/crc32.h"
#include "base/globals.h"
#include "base/output.h"
#include "base/run.h"
#include "platform/own_file.h"
#include "platform/pci.h"

namespace {

constexpr char MAGIC[8] = {'K', 'S', 'F', 'J', 'N', 'L', '0', '3'};
// The room probe: its own name and magic, so that no reader takes it for
// a journal or a plan.
constexpr char PROBE_MAGIC[8] = {'K', 'S', 'F', 'R', 'O', 'O', 'M', '1'};
constexpr uint32_t CRC_PIECE = 16384;  // the CRC takes at most 64 KB at a time
// The fingerprint looks this far out from the unit, a piece at a time: a
// kilobyte read costs about a millisecond of device time.
constexpr uint32_t PIECE = 0x400;
constexpr uint32_t PIECES = 16;

// The place cannot take files: they go to the current folder.
bool s_InCurrent;

// The CRC register over the header and the unit's old bytes.
uint32_t journal_crc(const JournalHeader& h, const uint8_t* bytes) {
    uint32_t crc = crc32_update(0xFFFFFFFF, reinterpret_cast<const uint8_t*>(&h), sizeof h);
    for (uint32_t done = 0; done < h.size; done += CRC_PIECE) {
        const uint32_t n = h.size - done < CRC_PIECE ? h.size - done : CRC_PIECE;
        crc = crc32_update(crc, bytes + done, (uint16_t)n);
    }
    return crc;
}

bool is_power_of_two(uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

void name(char (&path)[KEPT_PATH_SIZE], const AdapterInfo* adapter, const FlashInfo* flash, const char* extension,
          bool current) {
    size_t n = 0;
    const char* folder = state_folder(&n);
    if (current || n > KEPT_PATH_SIZE - 16) n = 0;
    // Bus, device, function and chip select, as hexadecimal digits, after
    // a PCI domain that is not 0 (none on DOS, where names stay 8.3).
    const uint32_t place = (uint32_t)adapter->bus << 16 | (uint32_t)(adapter->devfn & 0xF8) << 5 |
                           (uint32_t)(adapter->devfn & 7) << 4 | (flash->chip_select & 0xF);
    const unsigned long domain = adapter->domain;  // no digit for 0
    sprintf(path, "%.*sKS%.0lX%s%06lX.%s", (int)n, folder, domain, domain != 0 ? "-" : "", (unsigned long)place,
            extension);
}

// The CRC of [at, at + PIECE) of the flash; false when it holds nothing
// but 0xFF or cannot be read.
bool piece_crc(AdapterInfo* adapter, FlashInfo* flash, uint32_t at, uint32_t* crc) {
    uint8_t bytes[256];
    bool written = false;
    *crc = 0xFFFFFFFF;
    for (uint32_t done = 0; done < PIECE; done += sizeof bytes) {
        if (adapter->ops.op_read(adapter, flash, at + done, bytes, sizeof bytes) != 0) return false;
        for (uint8_t b : bytes) written |= b != 0xFF;
        *crc = crc32_update(*crc, bytes, sizeof bytes);
    }
    return written;
}

// The nearest piece outside [start, end) that is not erased, looking down
// (side 0) or up (side 1) from it: what another board, or a blank one,
// tells apart. Erased bytes prove nothing.
void fingerprint(AdapterInfo* adapter, FlashInfo* flash, uint32_t start, uint32_t end, JournalHeader* h) {
    for (int side = 0; side < 2; ++side) {
        h->near_at[side] = NO_PIECE;
        uint32_t at = side == 0 ? start - PIECE : end;
        // Past either end of the chip the address is beyond its last piece.
        for (uint32_t k = 0; k < PIECES && flash->size >= PIECE && at <= flash->size - PIECE; ++k) {
            if (piece_crc(adapter, flash, at, &h->near_crc[side])) {
                h->near_at[side] = at;
                break;
            }
            at += side == 0 ? 0 - PIECE : PIECE;
        }
    }
}

// The unit still looks as the interrupted write left it: around the range,
// each byte holds the journal's, or is on its way there (erased, or
// programmed part of the way, so that it keeps all of the journal byte's 1
// bits). Anything else was written since. Erased bytes are no evidence
// that the journal is this flash's: each piece of the fingerprint holds
// what it held, and without one some kept byte that is not 0xFF must be
// back already.
bool unit_as_left(AdapterInfo* adapter, FlashInfo* flash, const JournalHeader& h) {
    bool evidence = false;
    for (int side = 0; side < 2; ++side) {
        uint32_t crc;
        const uint32_t at = h.near_at[side];
        if (at == NO_PIECE) continue;
        if (at > flash->size - PIECE || !piece_crc(adapter, flash, at, &crc) || crc != h.near_crc[side]) return false;
        evidence = true;
    }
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
    return evidence;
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
    return is_flash(h.id, a, f) && h.size < f->size && erase_of(f, h.size) != nullptr &&
           h.address % h.size == 0 && h.address < f->size && h.size <= f->size - h.address;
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

FlashIdentity identity_of(const AdapterInfo* adapter, const FlashInfo* flash) {
    return {adapter->bus, adapter->devfn, adapter->device_id, flash->flash_id, flash->chip_select, {}};
}

bool is_flash(const FlashIdentity& id, const AdapterInfo* adapter, const FlashInfo* flash) {
    const FlashIdentity here = identity_of(adapter, flash);
    return memcmp(&here, &id, sizeof id) == 0;
}

void print_location(const AdapterInfo* adapter) {
    char text[PCI_LOCATION_SIZE];
    print(" of %s", pci_location_text(text, adapter->domain, adapter->bus, adapter->devfn));
}

void give_up_line(const char* path) {
    print("remove %s to give it up; the flash keeps what it holds now\n", path);
}

int kept_path(char (&path)[KEPT_PATH_SIZE], const AdapterInfo* adapter, const FlashInfo* flash,
              const char* extension) {
    for (int current = 0; current < 2; ++current) {
        name(path, adapter, flash, extension, current != 0);
        const int kind = own_file_kind(path);
        // The flash's files stay together.
        if (kind == FILE_ABSENT) continue;
        s_InCurrent = current != 0;
        return kind;
    }
    name(path, adapter, flash, extension, s_InCurrent);
    return FILE_ABSENT;
}

int journal_kept(const char* path, const char* why) {
    print("Journal %s %s; it is kept\n", path, why);
    return -1;
}

int unreadable(const char* path, const char* why) {
    journal_kept(path, why);
    print("It cannot be read: ");
    give_up_line(path);
    return -1;
}

int refuse_own_name(const char* path, int kind) {
    return unreadable(path, kind == FILE_LINK ? "is a link" : "is not a file");
}

FILE* open_kept(char (&path)[KEPT_PATH_SIZE], const AdapterInfo* adapter, const FlashInfo* flash,
                const char* extension, int* found) {
    const int kind = kept_path(path, adapter, flash, extension);
    *found = 0;
    if (kind == FILE_ABSENT) return nullptr;
    *found = -1;
    if (kind != FILE_REGULAR) {
        refuse_own_name(path, kind);
        return nullptr;
    }
    FILE* file = open_own_file(path);
    if (file == nullptr) unreadable(path, "cannot be read");
    return file;
}

FILE* write_kept(FILE* file, const char* path, const void* head, uint32_t head_size, const void* body,
                 uint32_t body_size, uint32_t crc, bool keep) {
    bool written = file != nullptr && fwrite(head, 1, head_size, file) == head_size &&
                   fwrite(body, 1, body_size, file) == body_size && fwrite(&crc, 1, 4, file) == 4 &&
                   commit_file(file, path) == 0;
    if (written && keep) return file;
    if (file != nullptr && fclose(file) != 0) written = false;
    if (written) return file;
    // Half a file must not pass for one at the next start.
    if (file != nullptr) remove(path);
    print("Journal %s could not be written; nothing erased\n", path);
    return nullptr;
}

int remove_kept(const AdapterInfo* adapter, const FlashInfo* flash, const char* extension) {
    char path[KEPT_PATH_SIZE];
    if (kept_path(path, adapter, flash, extension) == FILE_REGULAR && remove_committed(path) == 0) return 0;
    print("Journal %s could not be removed\n", path);
    return -1;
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
    return journal_crc(*h, g_WorkBuffer) == crc;
}

int journal_save(AdapterInfo* adapter, FlashInfo* flash, const WriteJob& job, const UnitPlan& plan) {
    // A journal left by an earlier write holds the only copy of its unit.
    char path[KEPT_PATH_SIZE];
    if (kept_path(path, adapter, flash, "JNL") != FILE_ABSENT) {
        print("Journal %s of an interrupted write is still here; nothing erased\n", path);
        return -1;
    }
    JournalHeader h = {{}, identity_of(adapter, flash), plan.address, plan.size, plan.first, plan.count,
                       job.address, job.length, {}, {}};
    memcpy(h.magic, MAGIC, sizeof MAGIC);
    fingerprint(adapter, flash, plan.address, plan.address + plan.size, &h);
    const uint32_t crc = journal_crc(h, job.work);
    if (write_kept(create_own_file(path, "wb"), path, &h, sizeof h, job.work, plan.size, crc, false) == nullptr)
        return -1;
    run_files(-1, JOURNAL_LEFT);
    return 0;
}

int journal_clear(const AdapterInfo* adapter, const FlashInfo* flash) {
    if (remove_kept(adapter, flash, "JNL") != 0) return -1;
    run_files(-1, 0, JOURNAL_LEFT);
    return 0;
}

FILE* create_kept(char (&path)[KEPT_PATH_SIZE], const AdapterInfo* adapter, const FlashInfo* flash,
                  const char* extension) {
    for (int current = 0; current < 2; ++current) {
        name(path, adapter, flash, extension, current != 0);
        s_InCurrent = current != 0;
        FILE* file = create_own_file(path, "wb");
        if (file != nullptr) return file;
    }
    return nullptr;
}

int journal_room(const AdapterInfo* adapter, const FlashInfo* flash) {
    uint32_t unit = block_size(flash);
    if (unit > WORK_BUFFER_SIZE) unit = WORK_BUFFER_SIZE;
    char path[KEPT_PATH_SIZE];
    name(path, adapter, flash, "TMP", s_InCurrent);
    const int kind = own_file_kind(path);
    // A probe a cut left behind is only a probe.
    if (kind == FILE_REGULAR) remove(path);
    if (kind != FILE_ABSENT && kind != FILE_REGULAR) return refuse_own_name(path, kind);
    // As long as a journal of the unit, of any bytes: the work buffer is
    // free before a write.
    uint8_t head[sizeof(JournalHeader)] = {};
    memcpy(head, PROBE_MAGIC, sizeof PROBE_MAGIC);
    FILE* file = write_kept(create_own_file(path, "wb"), path, head, sizeof head, g_WorkBuffer, unit, 0, false);
    remove(path);
    return file != nullptr ? 0 : -1;
}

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
