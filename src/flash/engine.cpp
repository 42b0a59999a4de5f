// The write engine on top of a device's primitive operations. Flash only
// clears bits when programmed and erases whole units to 0xFF, so each unit
// a write touches is planned first: read what it holds, decide whether it
// needs nothing, programming in place or an erase, and only then send
// commands. An erase keeps the bytes around the range: they are journaled,
// programmed back and read back with the rest.
#include "flash/engine.h"

#include <cstring>

#include "flash/journal.h"
#include "base/buffers.h"
#include "base/globals.h"
#include "base/output.h"
#include "base/run.h"

uint32_t g_FlashChanges;

namespace {

// Read-back and program pieces; a transfer unit larger than this is taken
// in pieces of this size.
constexpr uint32_t MAX_PIECE = 256;
// A progress line at most this often, and at the end of each step: one per
// transfer unit would take a DOS console longer than the flash.
constexpr uint32_t PROGRESS_STEP = 4096;
// The plan reads one transfer unit, then pieces of this size: a unit
// written whole is settled by the first byte that needs an erase.
constexpr uint32_t PLAN_PIECE = 1024;

uint32_t smaller(uint32_t a, uint32_t b) { return a < b ? a : b; }

uint32_t io_piece(const FlashInfo* flash) { return smaller(uint32_t{flash->io_unit} * 4, MAX_PIECE); }

bool is_power_of_two(uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

// The caller's work buffer, or the adapter's when none is given; null when
// the adapter's cannot hold a sector.
uint8_t* choose_work(AdapterInfo* adapter, const FlashInfo* flash, uint8_t* work) {
    if (work != nullptr) return work;
    if (adapter->work_buffer == nullptr || adapter->work_buffer_size < flash->sector_size) return nullptr;
    return adapter->work_buffer;
}

const uint8_t* from_memory(void* context, uint32_t offset, uint32_t, uint8_t*) {
    return static_cast<const uint8_t*>(context) + offset;
}

const uint8_t* erased_bytes(void*, uint32_t, uint32_t length, uint8_t* buffer) {
    memset(buffer, 0xFF, length);
    return buffer;
}

const uint8_t* fetch(const WriteJob* job, uint32_t offset, uint32_t length) {
    return job->source.bytes(job->source.context, offset, length, g_ImageBuffer);
}

// Reads in pieces the drivers take (the file device takes less than 64 KB).
int read_flash(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, uint8_t* into, uint32_t length) {
    for (uint32_t done = 0; done < length;) {
        const uint32_t n = smaller(length - done, IMAGE_BUFFER_SIZE);
        if (adapter->ops.op_read(adapter, flash, address + done, into + done, n) != 0) {
            print("Read failed at %5.5lX\n", (unsigned long)(address + done));
            return WRITE_READ_FAILED;
        }
        done += n;
    }
    return 0;
}

int program_changes(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, const uint8_t* data,
                    const uint8_t* held, uint32_t length) {
    auto changes = [&](uint32_t i) { return data[i] != (held != nullptr ? held[i] : 0xFF); };
    for (uint32_t i = 0; i < length;) {
        if (!changes(i)) {
            ++i;
            continue;
        }
        const uint32_t start = i;
        while (i < length && changes(i)) ++i;
        ++g_FlashChanges;
        const int written = adapter->ops.op_write(adapter, flash, address + start, data + start, i - start);
        if (written != 0) return written;
        run_count(i - start, 0, 0);
    }
    return 0;
}

// The erase of the chip's list that erases exactly the unit.
int erase_unit(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, uint32_t size) {
    ++g_FlashChanges;
    const EraseUnit* erase = erase_of(flash, size);
    if (erase == nullptr || adapter->ops.op_erase(adapter, flash, erase, address) != 0) return WRITE_ERASE_FAILED;
    run_count(0, size, 0);
    return 0;
}

// An erase loses nothing of the write's when every byte of the unit outside
// the range is already 0xFF. The file device of "-o" keeps no journal.
bool keeps_bytes(const WriteJob* job, const uint8_t* work, const UnitPlan& plan) {
    if (mode_is(MODE_TO_FILE)) return false;
    const WriteSource& s = job->source;
    for (uint32_t i = 0; i < plan.size; ++i) {
        const bool outside = i < plan.first || i >= plan.first + plan.count;
        if (work[i] != 0xFF && (outside || (s.keeps != nullptr && s.keeps(s.context, plan.offset + i - plan.first, 1))))
            return true;
    }
    return false;
}

void report_difference(const WriteJob* job, uint32_t at, const uint8_t* expected, const uint8_t* found, uint32_t n,
                       uint32_t k) {
    const WriteReport* r = job->report;
    if (r != nullptr && r->differs != nullptr) {
        r->differs(at, expected, found, n, k);
        return;
    }
    print(r != nullptr && r->difference_line != nullptr ? r->difference_line : "Verify failed at %5.5lX\n",
          (unsigned long)(at + k));
}

enum class Step { program, verify, show };

// Walks [lo, hi) of the unit transfer unit by transfer unit: programs what
// changes, reads back and compares, or only shows the progress. Expected
// bytes come from the work buffer or from the source.
int walk(AdapterInfo* adapter, FlashInfo* flash, WriteJob* job, const UnitPlan& plan, Step step, bool from_work,
         uint32_t lo, uint32_t hi) {
    const uint32_t start = plan.address + plan.first;  // the range, for the progress lines
    const uint32_t end = start + plan.count;
    const uint32_t p = io_piece(flash);
    const WriteReport* report = job->report;
    const char* line = report == nullptr ? nullptr : step == Step::program ? report->write_line : report->verify_line;
    if (step == Step::show && line == nullptr) return 0;
    uint8_t found[MAX_PIECE];
    for (uint32_t pos = lo; pos < hi;) {
        const uint32_t n = smaller(hi - pos, IMAGE_BUFFER_SIZE);
        const uint8_t* expected = job->work + pos;
        if (!from_work && step != Step::show) {
            expected = fetch(job, plan.offset + pos - plan.first, n);
            if (expected == nullptr) return WRITE_SOURCE_FAILED;
        }
        for (uint32_t j = 0; j < n;) {
            const uint32_t at = plan.address + pos + j;
            const uint32_t k = smaller(n - j, p - at % p);
            if (step == Step::program) {
                const int written =
                    program_changes(adapter, flash, at, expected + j, plan.erase ? nullptr : job->work + pos + j, k);
                if (written == WRITE_AGAIN) return written;
                if (written != 0) {
                    print("Write failed at %5.5lX\n", (unsigned long)at);
                    return WRITE_PROGRAM_FAILED;
                }
            }
            if (step == Step::verify) {
                if (read_flash(adapter, flash, at, found, k) != 0) return WRITE_VERIFY_FAILED;
                const uint8_t* want = expected + j;
                for (uint32_t i = 0; i < k; ++i) {
                    if (found[i] == want[i]) continue;
                    report_difference(job, at, want, found, k, i);
                    return WRITE_VERIFY_FAILED;
                }
            }
            const uint32_t past = at + k;
            if (line != nullptr && past > start && at < end && (past % PROGRESS_STEP == 0 || past >= end))
                print(line, (unsigned long)(at < start ? start : at));
            j += k;
        }
        // Programmed in place: the work buffer now holds what the range must.
        if (step == Step::program && !from_work && !plan.erase) memcpy(job->work + pos, expected, n);
        pos += n;
    }
    return 0;
}

}  // namespace

WriteSource memory_source(const uint8_t* data) { return {from_memory, const_cast<uint8_t*>(data), nullptr}; }

WriteSource erased_source() { return {erased_bytes, nullptr, nullptr}; }

WriteJob write_job(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, uint32_t length, WriteSource source,
                   WritePolicy policy) {
    return {address, length, source, policy, flash->sector_size, 0, choose_work(adapter, flash, nullptr), nullptr,
            address, false, 0};
}

int plan_unit(AdapterInfo* adapter, FlashInfo* flash, WriteJob* job, uint32_t address, UnitPlan* plan) {
    const uint32_t unit = job->first_unit != 0 && address == job->address ? job->first_unit : job->unit;
    // The job lies inside the chip, so neither end wraps.
    *plan = UnitPlan{};
    plan->address = address & ~(unit - 1);
    plan->size = unit;
    plan->first = address - plan->address;
    plan->count = smaller(job->address + job->length - address, unit - plan->first);
    plan->offset = address - job->address;
    // A unit a larger erase took is whole and erased already.
    const bool erased = address < job->erased_end;
    plan->first_erase = erased ? 0 : unit;
    // A unit that is erased and written whole needs no look at it past the
    // first byte that asks for the erase: nothing of it is kept.
    const WriteSource& s = job->source;
    const bool whole = plan->first == 0 && plan->count == unit && (s.keeps == nullptr || !s.keeps(s.context, plan->offset, unit));
    plan->erase = job->policy == WRITE_ERASE || erased;
    plan->program = whole && plan->erase;
    if (plan->program) return 0;
    if (job->work == nullptr || unit > WORK_BUFFER_SIZE) return WRITE_ERASE_FAILED;

    // What the range holds, against the new bytes.
    uint8_t* held = job->work + plan->first;
    for (uint32_t done = 0; done < plan->count;) {
        const uint32_t n = smaller(plan->count - done, done == 0 ? io_piece(flash) : PLAN_PIECE);
        const uint8_t* data = fetch(job, plan->offset + done, n);
        if (data == nullptr) return WRITE_SOURCE_FAILED;
        if (read_flash(adapter, flash, address + done, held + done, n) != 0) return WRITE_READ_FAILED;
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t f = held[done + i];
            plan->program |= f != data[i];
            plan->erase |= (f & data[i]) != data[i];
        }
        if (whole && plan->erase) return 0;  // some byte changes: it needs the erase
        done += n;
    }
    if (!plan->erase) return 0;

    // The erase takes the bytes around the range with it.
    const uint32_t after = plan->first + plan->count;
    if (read_flash(adapter, flash, plan->address, job->work, plan->first) != 0 ||
        read_flash(adapter, flash, plan->address + after, job->work + after, unit - after) != 0)
        return WRITE_READ_FAILED;
    plan->in_work = true;
    plan->journal = keeps_bytes(job, job->work, *plan);
    return 0;
}

namespace {

// Whether every unit of [from, to) needs its whole erase for the job: each
// planned in turn, up to the first that does not. The first bytes that ask
// for the erase settle a unit, so a look ahead costs little; a unit no
// larger erase takes is planned again in its turn.
bool erased_anyway(AdapterInfo* adapter, FlashInfo* flash, WriteJob* job, uint32_t from, uint32_t to) {
    for (uint32_t at = from; at < to; at += job->unit) {
        UnitPlan next;
        if (plan_unit(adapter, flash, job, at, &next) != 0 || !next.erase || next.in_work) return false;
    }
    return true;
}

}  // namespace

uint32_t lay_out_erase(AdapterInfo* adapter, FlashInfo* flash, WriteJob* job, const UnitPlan& plan) {
    const EraseUnit* chosen = flash->erases;
    // Downwards the unit is the last of the ones a larger erase would take.
    if (job->downwards || plan.size != flash->sector_size || !plan.erase || plan.in_work) return plan.size;
    const uint32_t room = job->address + job->length - plan.address;
    for (int i = 1; i < ERASE_UNITS && flash->erases[i].limit_ms != 0; ++i) {
        const EraseUnit& e = flash->erases[i];
        const uint32_t size = unit_size(flash, e);
        // Against the erases chosen so far, which cover it as well. A unit
        // that keeps a byte of the write needs no whole erase.
        if ((plan.address & (size - 1)) != 0 || size > room ||
            e.typical_ms >= size / unit_size(flash, *chosen) * chosen->typical_ms ||
            !erased_anyway(adapter, flash, job, plan.address + plan.size, plan.address + size))
            continue;
        chosen = &e;
    }
    return unit_size(flash, *chosen);
}

int carry_out_unit(AdapterInfo* adapter, FlashInfo* flash, WriteJob* job, const UnitPlan& plan) {
    const uint32_t first = plan.first, after = plan.first + plan.count;
    if (!plan.erase && !plan.program) return walk(adapter, flash, job, plan, Step::show, true, first, after);
    if (plan.erase) {
        const JournalUnit kept = {plan.address, plan.size, plan.first, plan.count, job->address, job->length};
        if (plan.journal && journal_save(adapter, flash, kept, job->work) != 0) return WRITE_JOURNAL_FAILED;
        // The new bytes go into the unit before the erase: a copy may take
        // them from this very unit.
        for (uint32_t done = 0; plan.in_work && done < plan.count;) {
            const uint32_t n = smaller(plan.count - done, IMAGE_BUFFER_SIZE);
            const uint8_t* data = fetch(job, plan.offset + done, n);
            if (data == nullptr) return WRITE_SOURCE_FAILED;
            memcpy(job->work + first + done, data, n);
            done += n;
        }
    }
    int result;
    // A program that cleared bits it should not have (WRITE_AGAIN, once a
    // run) leaves the unit to be written again: erased again here and
    // programmed from what holds its bytes still (the work buffer, or the
    // source of a unit written whole), the journal kept until it reads back.
    uint32_t erase = plan.first_erase;
    do {
        if (plan.erase && erase != 0 && erase_unit(adapter, flash, plan.address, erase) != 0) return WRITE_ERASE_FAILED;
        erase = plan.size;
        result = plan.erase ? walk(adapter, flash, job, plan, Step::program, plan.in_work, 0, plan.size)
                            : walk(adapter, flash, job, plan, Step::program, false, first, after);
    } while (result == WRITE_AGAIN && plan.erase);
    // The kept bytes are read back first: once they hold, the journal goes,
    // whatever the range shows.
    if (result == 0 && plan.in_work) result = walk(adapter, flash, job, plan, Step::verify, true, 0, first);
    if (result == 0 && plan.in_work) result = walk(adapter, flash, job, plan, Step::verify, true, after, plan.size);
    if (result == 0 && plan.in_work) run_count(0, 0, plan.size - plan.count);
    if (result == 0 && plan.journal && journal_clear(adapter, flash) != 0) result = WRITE_JOURNAL_FAILED;
    if (result == 0) result = walk(adapter, flash, job, plan, Step::verify, plan.in_work || !plan.erase, first, after);
    return result;
}

int flash_write(AdapterInfo* adapter, FlashInfo* flash, WriteJob* job) {
    job->failed_at = job->address;
    if (job->length == 0) return 0;
    // Addresses past the chip would wrap on the bus.
    if (job->length > flash->size || job->address > flash->size - job->length || !is_power_of_two(job->unit) ||
        (job->first_unit != 0 && !is_power_of_two(job->first_unit)) || io_piece(flash) == 0)
        return WRITE_ERASE_FAILED;
    const uint32_t start = job->address;
    for (uint32_t address = start, left = job->length; left != 0;) {
        // Downwards, each piece runs from the start of the last unit left
        // (the first unit is the first_unit's) to what is left of the job.
        if (job->downwards) {
            const uint32_t first = job->first_unit != 0 ? job->first_unit : job->unit;
            const uint32_t last = start + left - 1;
            address = last - (last & (job->unit - 1));
            if (address <= start || last < (start & ~(first - 1)) + first) address = start;
        }
        job->failed_at = address;
        UnitPlan plan;
        int result = plan_unit(adapter, flash, job, address, &plan);
        if (result == 0 && plan.first_erase != 0) {
            plan.first_erase = lay_out_erase(adapter, flash, job, plan);
            if (plan.first_erase > plan.size) job->erased_end = address + plan.first_erase;
        }
        if (result == 0) result = carry_out_unit(adapter, flash, job, plan);
        // Programmed in place, the unit still holds every byte around the
        // range: planned again, it gets the erase it needs now.
        if (result == WRITE_AGAIN) continue;
        if (result != 0) return result;
        const WriteReport* report = job->report;
        if (report != nullptr && report->unit_line != nullptr) print(report->unit_line, (unsigned long)address);
        if (!job->downwards) address += plan.count;
        left -= plan.count;
    }
    return 0;
}

namespace {

int update_from_memory(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, const uint8_t* data,
                       uint32_t length, uint8_t* work, bool rewrite) {
    // The slot's callers compare the range themselves and say so; a byte
    // that does not read back only shows in the result.
    const WriteReport quiet = {mode_is(MODE_VERBOSE) || g_ConsoleIsTerminal ? "       Write at %5.5lX\r" : nullptr,
                               nullptr, "", nullptr, nullptr};
    WriteJob job = write_job(adapter, flash, address, length, memory_source(data), WRITE_CHANGES);
    job.work = choose_work(adapter, flash, work);
    job.report = &quiet;
    if (job.work == nullptr) return WRITE_ERASE_FAILED;
    if (rewrite) rewrite_units(flash, &job, false);
    return flash_write(adapter, flash, &job);
}

}  // namespace

void rewrite_units(const FlashInfo* flash, WriteJob* job, bool slot_block) {
    job->policy = WRITE_ERASE;
    // A header slot is one block: its erase is the block's.
    const uint32_t block = block_size(flash);
    if (slot_block && (job->address & (block - 1)) == 0) job->first_unit = block;
}

int flash_update(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, const uint8_t* data, uint32_t length,
                 uint8_t* work) {
    return update_from_memory(adapter, flash, address, data, length, work, false);
}

int flash_update_blocks(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, const uint8_t* data,
                        uint32_t length, uint8_t* work) {
    if (choose_work(adapter, flash, work) != nullptr && block_size(flash) < length)
        print("Count = %X, unexpected error!\n", (unsigned)length);
    return update_from_memory(adapter, flash, address, data, length, work, true);
}

namespace {

const uint8_t* from_flash(void* context, uint32_t offset, uint32_t length, uint8_t* buffer) {
    const FlashSource& s = *static_cast<const FlashSource*>(context);
    return read_flash(s.adapter, s.flash, s.address + offset, buffer, length) == 0 ? buffer : nullptr;
}

}  // namespace

WriteSource flash_source(FlashSource* from) { return {from_flash, from, nullptr}; }

int flash_copy(AdapterInfo* adapter, FlashInfo* flash, uint32_t source, uint32_t destination, uint32_t length) {
    // One write of the whole destination: a unit that several pieces of the
    // copy share is erased once, and the bytes around the destination stay.
    FlashSource from{adapter, flash, source};
    WriteJob job = write_job(adapter, flash, destination, length, flash_source(&from), WRITE_CHANGES);
    return flash_write(adapter, flash, &job) == 0 ? 0 : -1;
}

bool flash_holds_source(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, uint32_t length,
                        const WriteSource& source) {
    // The plan of each unit, as a write would make it: nothing to program.
    WriteJob job = write_job(adapter, flash, address, length, source, WRITE_CHANGES);
    if (length > flash->size || address > flash->size - length) return false;
    for (uint32_t at = address; at - address < length;) {
        UnitPlan plan;
        if (plan_unit(adapter, flash, &job, at, &plan) != 0 || plan.program) return false;
        at += plan.count;
    }
    return true;
}

int lift_protection(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, uint32_t length) {
    // The file device of "-o" has nothing to lift; the parallel driver
    // unlocks each block it meets, whose erase a lock keeps from doing
    // anything.
    if (length == 0 || adapter->ops.op_unprotect == nullptr) return 0;
    return adapter->ops.op_unprotect(adapter, flash, address, length);
}

int erase_flash(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, uint32_t length, WritePolicy policy,
                uint32_t unit) {
    // On a terminal the erase is one line overwritten unit by unit.
    static const WriteReport erase_report = {nullptr, nullptr, "Erase verify failed at %5.5lX\n", nullptr,
                                             "Erase at %8.8lX\n"};
    static const WriteReport erase_progress = {nullptr, nullptr, "Erase verify failed at %5.5lX\n", nullptr,
                                               "Erase at %8.8lX\r"};
    WriteJob job = write_job(adapter, flash, address, length, erased_source(), policy);
    job.unit = unit;
    job.report = g_ConsoleIsTerminal ? &erase_progress : &erase_report;
    return flash_write(adapter, flash, &job);
}

int flash_erase_range(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, uint32_t length) {
    if (address >= flash->size) return 0;
    if (length > flash->size - address) length = flash->size - address;
    return erase_flash(adapter, flash, address, length, WRITE_CHANGES, flash->sector_size);
}

int erase_whole_chip_range(AdapterInfo* adapter, FlashInfo* flash) {
    const uint32_t unit = erase_of(flash, flash->size) != nullptr ? flash->size : flash->sector_size;
    return erase_flash(adapter, flash, 0, flash->size, WRITE_ERASE, unit);
}
