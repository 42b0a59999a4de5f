// An option ROM file as a forced identifier checks it, and the same bytes
// as the ROM at the start of an adapter's flash. The checksum can be mended
// so that inputs reach the version fields.
#include "image/option_rom.h"

#include "fake_adapter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::reset_program();
    fuzz::Input in{data, size};
    uint8_t flags = in.byte();
    static uint8_t rom[0x40000 + 1];
    size_t n = in.size < sizeof rom ? in.size : sizeof rom;
    memcpy(rom, in.data, n);
    if ((flags & 1) && n > 0) {
        uint8_t sum = 0;
        for (size_t i = 0; i + 1 < n; ++i) sum = uint8_t(sum + rom[i]);
        rom[n - 1] = uint8_t(-sum);
    }

    fuzz::write_file("rom.bin", rom, n);
    strcpy(g_ImageFile.name, "rom.bin");
    fuzz::run([&] {
        check_rom_image();
        print_rom_info();
    });

    // Families 1 and 2 check the ROM on the adapter.
    AdapterInfo* adapter = fuzz::install_fake_adapter((flags & 2) ? 0x2A01 : 0x1A01, rom, n);
    fuzz::run([&] { check_bios_on_adapter(adapter, adapter->flash[0]); });
    return 0;
}
