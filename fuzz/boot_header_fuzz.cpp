// The inner table of a BOOT_HDR section and the SPI header it points at,
// from any section index and file offset.
#include "image_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::reset_program();
    fuzz::Input in{data, size};
    uint32_t index = in.byte() % (MAX_SECTIONS + 2);  // past the table too
    uint32_t file_offset = in.u32();
    if (!fuzz::open_image(in.data, in.size, false)) return 0;
    if (index < MAX_SECTIONS) g_SectionTable[index].file_offset = file_offset;
    fuzz::run([&] { load_spi_header(&g_SpiHeader, g_ImageBuffer, index); });
    return 0;
}
