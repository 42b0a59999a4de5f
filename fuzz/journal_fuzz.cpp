// The journal a power cut leaves behind: read, matched against its flash
// and the unit's bytes and fingerprint on it, and put back through the
// write engine.
#include <vector>

#include "flash/journal.h"
#include "base/crc32.h"
#include "fake_adapter.h"

// Input: a choice byte, then the journal. Bit 0 seals the journal with its
// CRC, so that the reader's checks past the CRC are reached; bit 1 fills the
// flash with zeros, bytes no interrupted write could have left.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::reset_program();
    fuzz::Input in{data, size};
    const uint8_t choice = in.byte();
    AdapterInfo* adapter = fuzz::install_fake_adapter(0x5D07, nullptr, 0);
    FlashInfo* flash = adapter->flash[0];
    flash->io_unit = 4;
    fuzz::use_nor_flash(adapter, 0x400, 0x1000);
    if (choice & 2) memset(fuzz::g_FakeFlash, 0, sizeof fuzz::g_FakeFlash);

    std::vector<uint8_t> journal(in.data, in.data + in.size);
    if (choice & 1) {
        uint32_t crc = 0xFFFFFFFF;
        for (size_t done = 0; done < journal.size(); done += 0x4000) {
            const size_t n = journal.size() - done < 0x4000 ? journal.size() - done : 0x4000;
            crc = crc32_update(crc, journal.data() + done, (uint16_t)n);
        }
        for (int i = 0; i < 4; ++i) journal.push_back((uint8_t)(crc >> (8 * i)));
    }
    char path[KEPT_PATH_SIZE];
    kept_path(path, adapter, flash, "JNL");
    fuzz::write_file(path, journal.data(), journal.size());
    fuzz::run([&] { replay_journal(adapter, flash); });
    remove(path);
    return 0;
}
