// What the run did, adapter by adapter, as the commands go: what each was
// asked, how it ended and with which console line, the bytes the writes
// moved, the versions read, the journal and plan. The report of
// KSFLASH_REPORT is written from it when the run ends (shell/report.cpp).
#pragma once

#include <cstdint>

enum RunAsked : uint8_t {
    ASKED_NOTHING,
    ASKED_LIST,
    ASKED_BACKUP,
    ASKED_ERASE,
    ASKED_AUTOLOAD_GET,
    ASKED_AUTOLOAD_SET,
    ASKED_FLASH,
};

enum RunOutcome : uint8_t {
    OUTCOME_NONE,      // not reached
    OUTCOME_DONE,
    OUTCOME_REFUSED,   // stopped by a check before it read or wrote the flash for its work
    OUTCOME_DECLINED,
    OUTCOME_FAILED,
    OUTCOME_CUT,       // the emulated PC's power went
};

// What happened to the journal and the plan of a write.
enum RunFiles : uint8_t {
    JOURNAL_RESTORED = 0x01,  // an interrupted write's unit was put back
    JOURNAL_KEPT = 0x02,      // one that could not be used was reported and kept
    JOURNAL_LEFT = 0x04,      // written and not yet removed
    PLAN_RESUMED = 0x08,      // an interrupted update was taken up again
    PLAN_KEPT = 0x10,
    PLAN_LEFT = 0x20,
};

// Which versions are known.
enum RunVersions : uint8_t { VERSIONS_BEFORE = 0x01, VERSIONS_AFTER = 0x02 };

constexpr int RUN_ADAPTERS = 8;  // as many as the adapter table holds
constexpr int RUN_LINE_SIZE = 81;  // a console line of 80 characters
constexpr int RUN_WORDS = 64;    // a DOS command line holds fewer

struct RunAdapter {
    uint8_t asked, outcome, files, versions;
    uint8_t working;  // the command began the work it was asked (past its checks and question)
    uint32_t written, erased, kept;
    uint32_t version[4];  // image and autoload before, then after
    char line[RUN_LINE_SIZE];
};

struct RunRecord {
    int8_t current;  // the adapter a command works on, -1 none
    RunAdapter adapters[RUN_ADAPTERS];
    char line[RUN_LINE_SIZE];  // the last whole line the console printed
    uint8_t closing;           // the run's closing line is printed: it is not the line kept
    uint8_t words;             // the command line as given, argv[0] first
    const char* word[RUN_WORDS];
    uint32_t started_ms;
};

extern RunRecord g_Run;

// The command begins its work on the adapter at position index of the
// adapter table.
void run_begin(int index, RunAsked asked);
// The adapter in hand ends as the status says (0 done, 1 failed or
// refused, 2 refused, 4 declined, 5 cut), with the last line printed.
void run_settle(int status);
// Marks the adapter in hand as past its checks: a failure is no refusal.
void run_working();
// Adds to the bytes the adapter in hand had written, erased and kept.
void run_count(uint32_t written, uint32_t erased, uint32_t kept);
// The image and autoload versions the adapter in hand held before the
// write (as the flash held them: 0 or all ones for none), or those the
// write put there.
void run_versions(RunVersions which, uint32_t image, uint32_t autoload);
// Sets or clears what happened to the journal or the plan of the adapter
// at index (-1: the one in hand).
void run_files(int index, uint8_t set, uint8_t clear = 0);

// The report's writer when one was asked (set by the top of the program),
// else null.
extern void (*g_RunEnd)(int status, const char* line);
// Every end of the run calls it once, the emulated PC's own ends included,
// with the status and, for those, the line the emulated PC printed: ends a
// progress line on a terminal and writes the report.
void run_end(int status, const char* line = nullptr);
