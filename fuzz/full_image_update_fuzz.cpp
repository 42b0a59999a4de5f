// The whole full-image update on an adapter whose flash is a buffer, in
// each mode the letters choose: no image the checks refuse ever reaches a
// write or an erase, and an image they let through writes only inside the
// chip.
#include "commands/update/full_image.h"

#include "families/family.h"
#include "flash/engine.h"
#include "image/versions.h"
#include "fake_adapter.h"
#include "image_fuzz.h"

namespace {

bool g_Writable;  // the image checks let the image through

void check_place(const FlashInfo* flash, uint32_t address, uint32_t length) {
    if (!g_Writable || address > flash->size || length > flash->size - address) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::reset_program();
    fuzz::Input in{data, size};
    const fuzz::ImageChoice choice = fuzz::take_image_choice(in);
    const uint8_t letters = in.byte();
    const uint32_t modes[] = {MODE_OPT_X, MODE_OPT_E, MODE_OPT_A, MODE_OPT_B, MODE_VERBOSE};
    mode_set(MODE_ASSUME_YES);
    for (int i = 0; i < 5; ++i)
        if (letters & (1 << i)) mode_set(modes[i]);
    if (!fuzz::open_image(in.data, in.size, choice.flags & 1)) return 0;

    AdapterInfo* adapter = fuzz::install_fake_adapter(choice.device_id, nullptr, 0);
    FlashInfo* flash = adapter->flash[0];
    flash->size = choice.flash_size < sizeof fuzz::g_FakeFlash ? choice.flash_size : sizeof fuzz::g_FakeFlash;
    flash->io_unit = 4;
    fuzz::g_CheckPlace = check_place;
    fuzz::use_nor_flash(adapter, 0x1000, 0x10000);
    adapter->ops.op_update = has_capability(adapter, CAP_WHOLE_UNIT_REWRITE) ? flash_update_blocks : flash_update;
    adapter->ops.op_copy = flash_copy;
    adapter->ops.op_erase_range = flash_erase_range;

    static char program[] = "ksflash";
    static char* argv[] = {program, nullptr};
    const FlashOptions options{0, false, 3, false, -1, 1, argv};
    g_FlashOptions = options;
    g_Writable = false;
    fuzz::run([&] {
        if (check_flash_image(adapter, flash, g_ImageBuffer) != 0) return;
        const uint32_t held = read_current_image_version(adapter, flash, g_ImageHeader.image_flash_offset);
        g_Writable = check_image_layout(adapter, flash, held) == 0;
    });
    char path[KEPT_PATH_SIZE];
    for (const char* extension : {"PLN", "JNL"}) {
        kept_path(path, adapter, flash, extension);
        remove(path);
    }
    fuzz::run([&] { full_image_update(adapter, flash, 0, options); });
    return 0;
}
