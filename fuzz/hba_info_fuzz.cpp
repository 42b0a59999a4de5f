// "hba_info.txt" of any content and length.
#include "image/hba_info.h"

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::reset_program();
    fuzz::Input in{data, size};
    if (in.byte() & 1) mode_set(MODE_VERBOSE);
    fuzz::write_file("hba_info.txt", in.data, in.size);
    // A text the buffer cannot hold shows past the end of what was read.
    memset(g_ImageBuffer, 0xA5, sizeof g_ImageBuffer);
    fuzz::run([&] { read_hba_info(nullptr, nullptr, g_ImageBuffer); });
    return 0;
}
