// Writing the run's report: the part that calls nothing of the program but
// the C library (KSFLASH.EXE runs it in its library segment), from what the
// program found out for it.
#pragma once

#include <cstdint>

#include "families/adapter_table.h"
#include "platform/pci.h"

// The report's own version: its fields may grow, and one that changes
// meaning raises it.
constexpr int REPORT_VERSION = 1;

struct ReportFacts {
    const char* name;  // KSFLASH_REPORT
    const char* program;
    const char* version;
    int status;        // the run's exit status, 0 to 255
    int adapters;      // of the adapter table
    char location[MAX_ADAPTERS][PCI_LOCATION_SIZE];
    uint8_t family[MAX_ADAPTERS];
};

// Writes the report of the run (g_Run, g_AdapterTable) to facts.name,
// replacing the file whole; a report that cannot be written is one line
// on standard error.
void write_report_file(const ReportFacts& facts);
