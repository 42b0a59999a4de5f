// The journal of the flash's erase windows: saved, cleared, read.
#include "flash/journal.h"

#include <cstring>

#include "base/buffers.h"
#include "base/crc32.h"
#include "base/globals.h"
#include "base/output.h"
#include "base/run.h"
#include "platform/own_file.h"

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

}  // namespace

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

bool same_flash(const JournalHeader& h, const AdapterInfo* a, const FlashInfo* f) {
    return is_flash(h.id, a, f) && h.size < f->size && erase_of(f, h.size) != nullptr &&
           h.address % h.size == 0 && h.address < f->size && h.size <= f->size - h.address;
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

int journal_save(AdapterInfo* adapter, FlashInfo* flash, const JournalUnit& unit, const uint8_t* old_bytes) {
    // A journal left by an earlier write holds the only copy of its unit.
    char path[KEPT_PATH_SIZE];
    if (kept_path(path, adapter, flash, "JNL") != FILE_ABSENT) {
        print("Journal %s of an interrupted write is still here; nothing erased\n", path);
        return -1;
    }
    JournalHeader h = {{}, identity_of(adapter, flash), unit.address, unit.size, unit.first, unit.count,
                       unit.write_address, unit.write_length, {}, {}};
    memcpy(h.magic, MAGIC, sizeof MAGIC);
    fingerprint(adapter, flash, unit.address, unit.address + unit.size, &h);
    const uint32_t crc = journal_crc(h, old_bytes);
    if (write_kept(create_own_file(path, "wb"), path, &h, sizeof h, old_bytes, unit.size, crc, false) == nullptr)
        return -1;
    run_files(-1, JOURNAL_LEFT);
    return 0;
}

int journal_clear(const AdapterInfo* adapter, const FlashInfo* flash) {
    if (remove_kept(adapter, flash, "JNL") != 0) return -1;
    run_files(-1, 0, JOURNAL_LEFT);
    return 0;
}

int journal_room(const AdapterInfo* adapter, const FlashInfo* flash) {
    uint32_t unit = block_size(flash);
    if (unit > WORK_BUFFER_SIZE) unit = WORK_BUFFER_SIZE;
    char path[KEPT_PATH_SIZE];
    kept_name(path, adapter, flash, "TMP");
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

