// Machine-file texts: any text is taken or refused with a reason, never
// anything else.
#include <string>

#include "fuzz_support.h"
#include "sim/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::enter_work_dir();
    std::string text(reinterpret_cast<const char*>(data), size);
    sim::MachineConfig config;
    sim::parse_machine(text, ".", config);
    return 0;
}
