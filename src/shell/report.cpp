// The run's report: what the program keeps for it, and the end of the run
// that has it written (shell/report_file.cpp).
#include "shell/report.h"

#include <cstdio>
#include <cstdlib>

#include "families/adapter_table.h"
#include "base/run.h"
#include "platform/host.h"
#include "shell/report_file.h"

namespace {

ReportFacts s_Facts;

void write_report(int status, const char* line) {
    // The emulated PC's own end said it on standard error: that is the line.
    if (line != nullptr) {
        snprintf(g_Run.line, RUN_LINE_SIZE, "%s", line);
        g_Run.closing = 1;
    }
    s_Facts.status = status & 0xFF;
    run_settle(s_Facts.status);
    s_Facts.adapters = g_AdapterCount;
    for (int i = 0; i < g_AdapterCount; ++i) {
        const AdapterInfo& a = g_AdapterTable[i];
        pci_location_text(s_Facts.location[i], a.domain, a.bus, a.devfn);
        s_Facts.family[i] = uint8_t(family_code(&a));
    }
    write_report_file(s_Facts);
}

}  // namespace

void start_report(int argc, char** argv, const char* program, const char* version) {
    g_Run.started_ms = clock_ms();
    for (int i = 0; i < argc && i < RUN_WORDS; ++i) g_Run.word[g_Run.words++] = argv[i];
    s_Facts.name = getenv("KSFLASH_REPORT");
    if (s_Facts.name == nullptr || s_Facts.name[0] == '\0') return;
    s_Facts.program = program;
    s_Facts.version = version;
    g_RunEnd = &write_report;
}
