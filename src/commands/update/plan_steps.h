// What the plan, its carry-out and its record share: where a step writes,
// the lines a step prints, and the marks of the steps done.
#pragma once

#include <cstdint>

struct AdapterInfo;
struct FlashInfo;
struct PlanStep;
struct UpdatePlan;

inline uint32_t smaller(uint32_t a, uint32_t b) { return a < b ? a : b; }

// Two ranges share a byte. Neither end wraps: a step's range is checked to
// lie inside the flash before it is compared.
inline bool meet(uint32_t a, uint32_t a_length, uint32_t b, uint32_t b_length) {
    return a_length != 0 && b_length != 0 && a < b + b_length && b < a + a_length;
}

bool writes(const PlanStep& step);
// An erase is there to be written over: the pre-erase, and every section of
// an erase-only run.
bool erases(const UpdatePlan& plan, const PlanStep& step);

// What a step prints before it acts, and the verbose line after a write.
void say(const UpdatePlan& plan, const PlanStep& s);
void print_written();

// Each step done goes on the disk before the next begins: a cut repeats at
// most the step it came in, whose sources no later step has touched yet. A
// step that failed and let the plan go on is marked: what it left is no
// evidence of anything. 0, or -1 with a message.
int step_done(const AdapterInfo* adapter, const FlashInfo* flash, uint32_t k, bool failed);
// Every step is done: the record goes. 0, or -1 with a message.
int plan_finished(const AdapterInfo* adapter, const FlashInfo* flash);
// The plan stopped: its record goes when it is this run's own and nothing
// was erased or programmed since it was kept, for nothing is torn then.
void plan_stopped(const AdapterInfo* adapter, const FlashInfo* flash);
