// The image as the hardware-configuration check reads it: header, CRC,
// section table and every HW_CONFIG block.
#include "families/adapter_table.h"
#include "image/hw_config.h"

#include "image_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::reset_program();
    fuzz::Input in{data, size};
    fuzz::ImageChoice choice = fuzz::take_image_choice(in);
    g_AdapterCount = 1;
    g_AdapterTable[0] = AdapterInfo{};
    g_AdapterTable[0].vendor_id = (choice.flags & 2) ? SECOND_VENDOR_ID : FIRST_VENDOR_ID;
    g_AdapterTable[0].device_id = choice.device_id;
    if (!fuzz::open_image(in.data, in.size, choice.flags & 1)) return 0;
    g_ImageFile.device_id = choice.device_id;
    fuzz::run([&] { check_hw_config(&g_AdapterTable[0], g_ImageBuffer); });
    return 0;
}
