// Carrying out the plan of a full-image update, step by step.
#pragma once

#include <cstdint>

#include "flash/records.h"

struct UpdatePlan;

// Carries the plan out from step `from` on; every step done is recorded in
// the flash's .PLN file when the plan keeps one. 0; -1 when a step failed so that the
// update stops (the flash's record stays); 1 when the steps are done but some step
// that may fail did.
int carry_out_plan(AdapterInfo* adapter, FlashInfo* flash, const UpdatePlan& plan, uint32_t from);
