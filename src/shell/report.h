// The run's report: with KSFLASH_REPORT=FILE every run writes one JSON
// document to FILE when it ends, however it ends (README, "The run's
// report", lists its fields).
#pragma once

// Keeps the command line as given and the start time, and when
// KSFLASH_REPORT names a file, has the run's end (run_end) write the report
// there. program and version are the banner's and must live for the run.
void start_report(int argc, char** argv, const char* program, const char* version);
