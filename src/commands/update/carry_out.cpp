// Carrying out the plan: each step through the engine, and the rebuilt
// image's steps joined into one write.
#include "commands/update/carry_out.h"

#include <cstring>

#include "flash/engine.h"
#include "base/output.h"
#include "commands/engine.h"
#include "commands/update/plan.h"
#include "commands/update/plan_steps.h"

namespace {

int write_failed() {
    print("Flashing failed!!\n");
    return -1;
}

// A write of the image file's bytes, protected after it with "-p".
uint16_t file_flags(const UpdatePlan& plan) { return PROGRAM_FROM_FILE | (plan.kept.protect ? PROGRAM_PROTECT : 0); }

int carry_out(AdapterInfo* adapter, FlashInfo* flash, const UpdatePlan& plan, const PlanStep& s) {
    const uint16_t flags = file_flags(plan);
    switch (s.kind) {
    case STEP_ERASE:
        return erase_failed(adapter->ops.op_erase_range(adapter, flash, s.address, s.length)) ? -1 : 0;
    case STEP_HEADER:
        rebuild_single_header(plan.order);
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
    rebuild_single_header(plan.order);
    memcpy(s_Header, g_ImageBuffer, sizeof s_Header);
    const WriteSource source{region_bytes, &r, region_keeps};
    if (program_source(adapter, flash, r.address, end - r.address, source, flags | PROGRAM_DOWNWARDS) != 0) return -1;
    for (uint32_t k = first; k <= last; ++k) print_written();
    return 0;
}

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
            if (write_image(adapter, flash, plan, k, last, file_flags(plan)) != 0) return write_failed();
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
    if (result < 0) plan_stopped(adapter, flash);
    return result;
}
