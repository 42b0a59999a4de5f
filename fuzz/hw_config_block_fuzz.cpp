// One HW_CONFIG block's text, with any stated section size, as the image
// check hands it over: at the start of a 16 KB piece.
#include "families/adapter_table.h"
#include "image/hw_config.h"

#include "image_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::reset_program();
    fuzz::Input in{data, size};
    uint32_t index = in.byte() % (MAX_SECTIONS + 1);
    uint32_t stated = in.u32();
    uint8_t vendor = in.byte();
    g_ImageFile.device_id = uint16_t(in.byte() | in.byte() << 8);
    g_AdapterCount = 1;
    g_AdapterTable[0] = AdapterInfo{};
    g_AdapterTable[0].vendor_id = (vendor & 1) ? SECOND_VENDOR_ID : FIRST_VENDOR_ID;
    if (index < MAX_SECTIONS) g_SectionTable[index].size = stated;

    static uint8_t piece[IMAGE_PIECE_SIZE];
    size_t n = in.size < sizeof piece ? in.size : sizeof piece;
    memset(piece, 0, sizeof piece);
    memcpy(piece, in.data, n);
    fuzz::run([&] { parse_hw_config(index, piece); });
    return 0;
}
