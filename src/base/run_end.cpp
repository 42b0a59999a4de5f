// The end of the run: the report's writer, which is the program's.
#include "base/output.h"
#include "base/run.h"

void (*g_RunEnd)(int status, const char* line);

void run_end(int status, const char* line) {
    console_finish();
    void (*end)(int, const char*) = g_RunEnd;
    g_RunEnd = nullptr;  // once, whichever end comes first
    if (end != nullptr) end(status, line);
}
