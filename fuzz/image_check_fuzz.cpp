// The image header, its section table, the AUTOLOAD version and the
// BOOT_HDR table behind it, as the flash command checks an image, and the
// places every plan of it could write.
#include "commands/full_image.h"
#include "image_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::reset_program();
    fuzz::Input in{data, size};
    fuzz::ImageChoice choice = fuzz::take_image_choice(in);
    if (choice.flags & 2) mode_set(MODE_VERBOSE);
    if (!fuzz::open_image(in.data, in.size, choice.flags & 1)) return 0;

    static AdapterInfo adapter;
    static FlashInfo flash;
    adapter = AdapterInfo{};
    flash = FlashInfo{};
    adapter.device_id = choice.device_id;
    flash.size = choice.flash_size;
    fuzz::run([&] {
        if (check_flash_image(&adapter, &flash, g_ImageBuffer) == 0) check_image_layout(&adapter, &flash);
    });
    return 0;
}
