// The journal file, little-endian:
//   0   8  magic "KSFJNL02"
//   8   1  bus            9  1  devfn        10  2  device identifier
//   12  1  chip select    13 3  zero
//   16  4  flash identifier
//   20  4  unit address   24 4  unit size n
//   28  4  first byte of the range written, from the unit's start
//   32  4  bytes of the range
//   36  n  the unit's old bytes
//   36+n 4 CRC-32 register from 0xFFFFFFFF over bytes [0, 36 + n)
#include "adapters/journal.h"

#include <cstring>

#include "base/buffers.h"
#include "base/crc32.h"
#include "base/globals.h"
#include "base/output.h"
#include "base/run.h"
#include "platform/own_file.h"

namespace {

constexpr char MAGIC[8] = {'K', 'S', 'F', 'J', 'N', 'L', '0', '2'};
constexpr uint32_t HEADER_SIZE = 36;
constexpr uint32_t CRC_PIECE = 16384;  // the CRC takes at most 64 KB at a time

void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}
uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

uint32_t crc_of(uint32_t crc, const uint8_t* data, uint32_t length) {
    for (uint32_t done = 0; done < length; done += CRC_PIECE) {
        const uint32_t n = length - done < CRC_PIECE ? length - done : CRC_PIECE;
        crc = crc32_update(crc, data + done, (uint16_t)n);
    }
    return crc;
}

bool is_power_of_two(uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

// The adapter and flash the journal names, when they are here and the unit
// is one of the flash's erase units.
bool find_target(const JournalHeader& h, AdapterInfo** adapter, FlashInfo** flash) {
    for (int i = 0; i < g_AdapterCount; ++i) {
        AdapterInfo* a = &g_AdapterTable[i];
        if (a->bus != h.bus || a->devfn != h.devfn || a->device_id != h.device_id) continue;
        for (int k = 0; k < a->flash_count; ++k) {
            FlashInfo* f = a->flash[k];
            if (f->flash_id != h.flash_id || f->chip_select != h.chip_select ||
                (f->sector_size != h.size && f->block_size != h.size) || h.address % h.size != 0 ||
                h.address >= f->size || h.size > f->size - h.address)
                continue;
            *adapter = a;
            *flash = f;
            return true;
        }
    }
    return false;
}

// The unit still looks as the interrupted write left it: around the range,
// each byte holds the journal's, or is on its way there (erased, or
// programmed part of the way, so that it keeps all of the journal byte's 1
// bits). Anything else was written since.
bool unit_as_left(AdapterInfo* adapter, FlashInfo* flash, const JournalHeader& h) {
    for (uint32_t done = 0; done < h.size;) {
        const uint32_t n = h.size - done < IMAGE_BUFFER_SIZE ? h.size - done : IMAGE_BUFFER_SIZE;
        if (adapter->ops.op_read(adapter, flash, h.address + done, g_ImageBuffer, n) != 0) return false;
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t at = done + i;
            const uint8_t old = g_WorkBuffer[at];
            if ((at < h.first || at - h.first >= h.count) && (g_ImageBuffer[i] & old) != old) return false;
        }
        done += n;
    }
    return true;
}

// The old bytes are read from the journal itself as the unit is written:
// the work buffer is the engine's.
const uint8_t* from_journal(void* context, uint32_t offset, uint32_t length, uint8_t* buffer) {
    FILE* file = static_cast<FILE*>(context);
    if (fseek(file, (long)(HEADER_SIZE + offset), SEEK_SET) != 0 || fread(buffer, 1, length, file) != length)
        return nullptr;
    return buffer;
}

int kept(const char* why) {
    run_files(-1, JOURNAL_KEPT);
    return journal_kept(JOURNAL_NAME, why);
}

}  // namespace

int journal_kept(const char* name, const char* why) {
    print("Journal %s %s; it is kept\n", name, why);
    return -1;
}

bool read_journal(FILE* file, JournalHeader* h) {
    uint8_t head[HEADER_SIZE];
    if (fread(head, 1, sizeof head, file) != sizeof head || memcmp(head, MAGIC, sizeof MAGIC) != 0) return false;
    *h = {head[8],         head[9],          (uint16_t)(head[10] | head[11] << 8), head[12], get32(head + 16),
          get32(head + 20), get32(head + 24), get32(head + 28),                     get32(head + 32)};
    // The sizes come from the file: the unit must fit the buffer it is read
    // into and the range the unit.
    if (!is_power_of_two(h->size) || h->size > WORK_BUFFER_SIZE || h->first > h->size ||
        h->count > h->size - h->first)
        return false;
    uint8_t crc_bytes[4];
    if (fread(g_WorkBuffer, 1, h->size, file) != h->size || fread(crc_bytes, 1, 4, file) != 4 || fgetc(file) != EOF)
        return false;
    return crc_of(crc32_update(0xFFFFFFFF, head, sizeof head), g_WorkBuffer, h->size) == get32(crc_bytes);
}

int journal_save(const AdapterInfo* adapter, const FlashInfo* flash, const UnitPlan& plan,
                 const uint8_t* old_bytes) {
    // A journal left by an earlier write holds the only copy of its unit.
    if (file_kind(JOURNAL_NAME) != FILE_ABSENT) {
        print("Journal %s of an interrupted write is still here; nothing erased\n", JOURNAL_NAME);
        return -1;
    }
    uint8_t head[HEADER_SIZE] = {};
    memcpy(head, MAGIC, sizeof MAGIC);
    head[8] = adapter->bus;
    head[9] = adapter->devfn;
    head[10] = (uint8_t)adapter->device_id;
    head[11] = (uint8_t)(adapter->device_id >> 8);
    head[12] = flash->chip_select;
    put32(head + 16, flash->flash_id);
    put32(head + 20, plan.address);
    put32(head + 24, plan.size);
    put32(head + 28, plan.first);
    put32(head + 32, plan.count);
    uint8_t crc_bytes[4];
    put32(crc_bytes, crc_of(crc32_update(0xFFFFFFFF, head, sizeof head), old_bytes, plan.size));

    FILE* file = fopen(JOURNAL_NAME, "wb");
    bool written = file != nullptr && fwrite(head, 1, sizeof head, file) == sizeof head &&
                   fwrite(old_bytes, 1, plan.size, file) == plan.size && fwrite(crc_bytes, 1, 4, file) == 4 &&
                   commit_file(file, JOURNAL_NAME) == 0;
    if (file != nullptr && fclose(file) != 0) written = false;
    if (!written) {
        // Half a journal must not pass for one at the next start.
        if (file != nullptr) remove(JOURNAL_NAME);
        print("Journal %s could not be written; nothing erased\n", JOURNAL_NAME);
        return -1;
    }
    run_files(-1, JOURNAL_LEFT);
    return 0;
}

int journal_room(const AdapterInfo* adapter, const FlashInfo* flash) {
    // A journal of the unit, of any bytes, is written and removed again.
    UnitPlan plan{};
    plan.size = flash->block_size > flash->sector_size ? flash->block_size : flash->sector_size;
    if (plan.size > WORK_BUFFER_SIZE) plan.size = WORK_BUFFER_SIZE;
    return journal_save(adapter, flash, plan, g_WorkBuffer) == 0 ? journal_clear() : -1;
}

int journal_clear() {
    if (remove_committed(JOURNAL_NAME) == 0) {
        run_files(-1, 0, JOURNAL_LEFT);
        return 0;
    }
    print("Journal %s could not be removed\n", JOURNAL_NAME);
    return -1;
}

int replay_journal() {
    // The file device of "-o" writes no flash, so no journal can be at stake.
    if (mode_is(MODE_TO_FILE)) return 0;
    const int kind = file_kind(JOURNAL_NAME);
    if (kind == FILE_ABSENT) return 0;
    if (kind != FILE_REGULAR) return kept("is not a file");
    FILE* file = fopen(JOURNAL_NAME, "rb");
    if (file == nullptr) return kept("cannot be read");
    JournalHeader h{};
    AdapterInfo* adapter = nullptr;
    FlashInfo* flash = nullptr;
    const char* why = nullptr;
    if (!read_journal(file, &h))
        why = "is damaged";
    else if (!find_target(h, &adapter, &flash))
        why = "is for an adapter or flash that is not here";
    else if (!unit_as_left(adapter, flash, h))
        why = "does not match the flash";
    if (why == nullptr) {
        print("Restoring %lX bytes at %5.5lX from an interrupted write\n", (unsigned long)h.size,
              (unsigned long)h.address);
        // The whole unit is written, so nothing around it needs a journal.
        WriteJob job = write_job(adapter, flash, h.address, h.size, {from_journal, file, nullptr}, WRITE_CHANGES);
        job.unit = h.size;
        job.work = g_WorkBuffer;
        if (flash_write(adapter, flash, &job) != 0) why = "could not be put back";
        if (why == nullptr) run_files(int(adapter - g_AdapterTable), JOURNAL_RESTORED);
    }
    fclose(file);
    return why != nullptr ? kept(why) : journal_clear();
}
