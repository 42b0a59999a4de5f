// The journal file, little-endian:
//   0   8  magic "KSFJNL01"
//   8   1  bus            9  1  devfn        10  2  device identifier
//   12  1  chip select    13 3  zero
//   16  4  flash identifier
//   20  4  sector address 24 4  sector size n
//   28  n  the sector's old bytes
//   28+n 4 CRC-32 register from 0xFFFFFFFF over bytes [0, 28 + n)
#include "adapters/journal.h"

#include <cstdio>
#include <cstring>

#include "adapters/update.h"
#include "base/buffers.h"
#include "base/crc32.h"
#include "base/output.h"
#include "platform/own_file.h"

namespace {

constexpr char MAGIC[8] = {'K', 'S', 'F', 'J', 'N', 'L', '0', '1'};
constexpr uint32_t HEADER_SIZE = 28;
constexpr uint32_t CRC_PIECE = 16384;  // the CRC takes at most 64 KB at a time

struct JournalHeader {
    uint8_t bus;
    uint8_t devfn;
    uint16_t device_id;
    uint8_t chip_select;
    uint32_t flash_id;
    uint32_t address;
    uint32_t size;
};

void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}
uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

void encode(const JournalHeader& h, uint8_t (&out)[HEADER_SIZE]) {
    memset(out, 0, sizeof out);
    memcpy(out, MAGIC, sizeof MAGIC);
    out[8] = h.bus;
    out[9] = h.devfn;
    out[10] = (uint8_t)h.device_id;
    out[11] = (uint8_t)(h.device_id >> 8);
    out[12] = h.chip_select;
    put32(out + 16, h.flash_id);
    put32(out + 20, h.address);
    put32(out + 24, h.size);
}

uint32_t crc_of(uint32_t crc, const uint8_t* data, uint32_t length) {
    for (uint32_t done = 0; done < length; done += CRC_PIECE) {
        const uint32_t n = length - done < CRC_PIECE ? length - done : CRC_PIECE;
        crc = crc32_update(crc, data + done, (uint16_t)n);
    }
    return crc;
}

// Anything of that name counts: a folder or a pipe there is no journal to
// write either.
bool journal_exists() { return file_kind(JOURNAL_NAME) != FILE_MISSING; }

bool is_power_of_two(uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

// Reads the journal into header and g_WorkBuffer; false when it is damaged.
bool read_journal(FILE* file, JournalHeader* h) {
    uint8_t head[HEADER_SIZE];
    if (fread(head, 1, sizeof head, file) != sizeof head || memcmp(head, MAGIC, sizeof MAGIC) != 0) return false;
    *h = {head[8], head[9], (uint16_t)(head[10] | head[11] << 8), head[12], get32(head + 16), get32(head + 20),
          get32(head + 24)};
    // The size comes from the file: it must fit the buffer it is read into.
    if (!is_power_of_two(h->size) || h->size > WORK_BUFFER_SIZE) return false;
    uint8_t crc_bytes[4];
    if (fread(g_WorkBuffer, 1, h->size, file) != h->size || fread(crc_bytes, 1, 4, file) != 4 || fgetc(file) != EOF)
        return false;
    const uint32_t crc = crc_of(crc32_update(0xFFFFFFFF, head, sizeof head), g_WorkBuffer, h->size);
    return crc == get32(crc_bytes);
}

// The adapter and flash the journal names, when they are here.
bool find_target(const JournalHeader& h, AdapterInfo** adapter, FlashInfo** flash) {
    for (int i = 0; i < g_AdapterCount; ++i) {
        AdapterInfo* a = &g_AdapterTable[i];
        if (a->bus != h.bus || a->devfn != h.devfn || a->device_id != h.device_id) continue;
        for (int k = 0; k < a->flash_count; ++k) {
            FlashInfo* f = a->flash[k];
            if (f->flash_id != h.flash_id || f->chip_select != h.chip_select || f->sector_size != h.size ||
                h.address % h.size != 0 || h.address >= f->size)
                continue;
            *adapter = a;
            *flash = f;
            return true;
        }
    }
    return false;
}

}  // namespace

int journal_save(const AdapterInfo* adapter, const FlashInfo* flash, uint32_t base, const uint8_t* old_bytes,
                 uint32_t size) {
    // A journal left by an earlier write holds the only copy of its sector.
    if (journal_exists()) {
        print("Journal %s of an interrupted write is still here; nothing erased\n", JOURNAL_NAME);
        return -1;
    }
    const JournalHeader h{adapter->bus,    adapter->devfn, adapter->device_id, flash->chip_select,
                          flash->flash_id, base,           size};
    uint8_t head[HEADER_SIZE];
    encode(h, head);
    uint8_t crc_bytes[4];
    put32(crc_bytes, crc_of(crc32_update(0xFFFFFFFF, head, sizeof head), old_bytes, size));

    FILE* file = fopen(JOURNAL_NAME, "wb");
    bool written = file != nullptr && fwrite(head, 1, sizeof head, file) == sizeof head &&
                   fwrite(old_bytes, 1, size, file) == size && fwrite(crc_bytes, 1, 4, file) == 4 &&
                   commit_file(file, JOURNAL_NAME) == 0;
    if (file != nullptr && fclose(file) != 0) written = false;
    if (!written) {
        // Half a journal must not pass for one at the next start.
        if (file != nullptr) remove(JOURNAL_NAME);
        print("Journal %s could not be written; nothing erased\n", JOURNAL_NAME);
        return -1;
    }
    return 0;
}

int journal_clear() {
    if (remove_committed(JOURNAL_NAME) == 0) return 0;
    print("Journal %s could not be removed\n", JOURNAL_NAME);
    return -1;
}

void replay_journal() {
    // A pipe of that name could keep the read waiting for ever.
    const FileKind kind = file_kind(JOURNAL_NAME);
    FILE* file = kind == FILE_REGULAR ? fopen(JOURNAL_NAME, "rb") : nullptr;
    if (file == nullptr && kind == FILE_MISSING) return;
    JournalHeader h{};
    const bool sound = file != nullptr && read_journal(file, &h);
    if (file != nullptr) fclose(file);
    AdapterInfo* adapter = nullptr;
    FlashInfo* flash = nullptr;
    if (!sound) {
        print("Journal %s is damaged; it is kept\n", JOURNAL_NAME);
        return;
    }
    if (!find_target(h, &adapter, &flash)) {
        print("Journal %s is for an adapter or flash that is not here; it is kept\n", JOURNAL_NAME);
        return;
    }
    print("Restoring %lX bytes at %5.5lX from an interrupted write\n", (unsigned long)h.size, (unsigned long)h.address);
    if (restore_sector(adapter, flash, h.address, g_WorkBuffer) != 0) {
        print("Restoring failed; journal %s is kept\n", JOURNAL_NAME);
        return;
    }
    journal_clear();
}
