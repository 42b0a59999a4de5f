// From DOS's start of the program to main(argc, argv).
#include "dos/dos.h"
#include "dos/libc.h"

int main(int argc, char** argv);

extern "C" {
uint16_t g_DosDataSegment;
uint16_t g_DosPspSegment;
void (*g_DosAfterCall)();
}

namespace {

using Constructor = void (*)();
extern "C" Constructor __init_array_start[], __init_array_end[];

}  // namespace

extern "C" [[noreturn]] void dos_main() {
    char** argv;
    int argc = dos_arguments(&argv);
    for (Constructor* c = __init_array_start; c != __init_array_end; ++c) (*c)();
    exit(main(argc, argv));
}
