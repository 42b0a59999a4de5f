#include "fuzz_support.h"

extern "C" [[noreturn]] void __real_exit(int status);

// An ended run goes back to the target, which takes the next input; exits
// outside a run (the fuzzer's own) are real ones.
extern "C" void __wrap_exit(int status) {
    if (fuzz::g_ExitArmed) {
        fuzz::g_ExitArmed = false;
        fuzz::g_ExitStatus = status;
        longjmp(fuzz::g_ExitJump, 1);
    }
    __real_exit(status);
}
