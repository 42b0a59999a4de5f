// The image header, its section table, the AUTOLOAD version and the
// BOOT_HDR table behind it, as the flash command checks an image, and the
// places its plan on the flash could write.
#include "commands/update/full_image.h"
#include "fake_adapter.h"
#include "image_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::reset_program();
    fuzz::Input in{data, size};
    fuzz::ImageChoice choice = fuzz::take_image_choice(in);
    if (choice.flags & 2) mode_set(MODE_VERBOSE);
    if (!fuzz::open_image(in.data, in.size, choice.flags & 1)) return 0;

    // An erased flash, or one that holds a single image of an old release
    // (so a dual image moves every area and the production bytes), with
    // either firmware copy in use.
    AdapterInfo* adapter = fuzz::install_fake_adapter(choice.device_id, nullptr, 0);
    FlashInfo* flash = adapter->flash[0];
    flash->size = choice.flash_size;
    const bool single_held = (choice.flags & 4) != 0;
    if (single_held) memset(fuzz::g_FakeFlash + 0x20030, 0, 4);
    if (choice.flags & 8) fuzz::g_FakeFlash[0x80004] = 1;
    fuzz::run([&] {
        if (check_flash_image(adapter, flash, g_ImageBuffer) == 0)
            check_image_layout(adapter, flash, single_held ? 1 : 0);
    });
    return 0;
}
