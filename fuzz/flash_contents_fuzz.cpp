// What the adapter's flash holds now, as the update reads it before
// writing: the autoload at 0, the image header at 0x20000, the second half
// at 0x80000. The input is cut in three, one part for each place.
#include "commands/autoload.h"
#include "image/versions.h"

#include "fake_adapter.h"
#include "image_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::reset_program();
    fuzz::Input in{data, size};
    uint16_t device_id = fuzz::kDevices[in.byte() % (sizeof fuzz::kDevices / sizeof fuzz::kDevices[0])];
    if (in.byte() & 1) mode_set(MODE_VERBOSE);
    AdapterInfo* adapter = fuzz::install_fake_adapter(device_id, nullptr, 0);
    FlashInfo* flash = adapter->flash[0];

    const size_t part = in.size / 3;
    const uint32_t places[] = {0, 0x20000, 0x80000};
    for (int i = 0; i < 3; ++i) {
        size_t n = i < 2 ? part : in.size - 2 * part;
        if (n > 0x20000) n = 0x20000;
        if (n > 0) memcpy(fuzz::g_FakeFlash + places[i], in.data + i * part, n);
    }
    fuzz::run([&] {
        read_current_image_version(adapter, flash, 0x20000);
        read_current_autoload_version(adapter, flash, 0, 0x400);
        read_current_image_type(adapter, flash, 0x20000);
        probe_second_half(adapter, flash, 0);
        check_autoload_present(adapter, flash);
    });
    return 0;
}
