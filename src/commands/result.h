// What a command did. Main ends the run with it as the exit status, so a
// batch file's "IF ERRORLEVEL 1" sees every run that did not do what was
// asked. 3 and 5 are the emulated PC's (a machine file it cannot use, a
// power cut).
#pragma once

enum CommandResult : int {
    RESULT_DONE = 0,      // everything asked was done
    RESULT_FAILED = 1,    // a write, erase, read or check failed, or the command refused
    RESULT_USAGE = 2,     // the command line cannot be run as it stands
    RESULT_DECLINED = 4,  // the question was answered with another key than y
};

// The result of a run over several adapters: a failure outweighs a declined
// question, which outweighs done.
inline int worse_result(int a, int b) {
    if (a == RESULT_FAILED || b == RESULT_FAILED) return RESULT_FAILED;
    return a > b ? a : b;
}
