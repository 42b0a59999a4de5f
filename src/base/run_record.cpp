// What the run did, kept as the commands go. It calls nothing of the
// program but the C library: on DOS it runs in the library segment.
#include "base/run.h"

#include <cstring>


RunRecord g_Run = {-1, {}, {}, 0, 0, {}, 0};

namespace {

RunAdapter* in_hand() { return g_Run.current >= 0 ? &g_Run.adapters[g_Run.current] : nullptr; }

}  // namespace

void run_begin(int index, RunAsked asked) {
    if (index < 0 || index >= RUN_ADAPTERS) return;
    g_Run.current = int8_t(index);
    g_Run.adapters[index].asked = asked;
}

void run_settle(int status) {
    RunAdapter* a = in_hand();
    g_Run.current = -1;
    if (a == nullptr || a->outcome != OUTCOME_NONE) return;
    // A command line or a check that stops the command before its work is a
    // refusal; past it, a failure.
    static const uint8_t by_status[] = {OUTCOME_DONE,    OUTCOME_FAILED,   OUTCOME_REFUSED,
                                        OUTCOME_FAILED,  OUTCOME_DECLINED, OUTCOME_CUT};
    a->outcome = status >= 0 && status <= 5 ? by_status[status] : uint8_t(OUTCOME_FAILED);
    if (status == 1 && !a->working) a->outcome = OUTCOME_REFUSED;
    memcpy(a->line, g_Run.line, RUN_LINE_SIZE);
}

void run_working() {
    if (RunAdapter* a = in_hand()) a->working = 1;
}

void run_count(uint32_t written, uint32_t erased, uint32_t kept) {
    RunAdapter* a = in_hand();
    if (a == nullptr) return;
    a->written += written;
    a->erased += erased;
    a->kept += kept;
}

void run_versions(RunVersions which, uint32_t image, uint32_t autoload) {
    RunAdapter* a = in_hand();
    if (a == nullptr) return;
    a->versions |= which;
    uint32_t* v = a->version + (which == VERSIONS_AFTER ? 2 : 0);
    v[0] = image;
    v[1] = autoload;
}

void run_files(int index, uint8_t set, uint8_t clear) {
    if (index < 0) index = g_Run.current;
    if (index < 0 || index >= RUN_ADAPTERS) return;
    RunAdapter& a = g_Run.adapters[index];
    a.files = uint8_t((a.files | set) & ~clear);
}

