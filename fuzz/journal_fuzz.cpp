// The journal a power cut leaves behind: read, matched against the adapters
// and the unit's bytes on the flash, and put back through the write engine.
#include <vector>

#include "adapters/journal.h"
#include "base/crc32.h"
#include "fake_adapter.h"

namespace {

int fake_write(AdapterInfo*, FlashInfo* flash, uint32_t address, const uint8_t* source, uint32_t length) {
    if (address > flash->size || length > flash->size - address) return -1;
    for (uint32_t i = 0; i < length; ++i) fuzz::g_FakeFlash[address + i] &= source[i];
    return 0;
}

int fake_erase(AdapterInfo*, FlashInfo* flash, uint32_t address, uint32_t unit) {
    address &= ~(unit - 1);
    if (address >= flash->size) return -1;
    memset(fuzz::g_FakeFlash + address, 0xFF, unit);
    return 0;
}
int fake_erase_sector(AdapterInfo* a, FlashInfo* f, uint32_t address) { return fake_erase(a, f, address, f->sector_size); }
int fake_erase_block(AdapterInfo* a, FlashInfo* f, uint32_t address) { return fake_erase(a, f, address, f->block_size); }

}  // namespace

// Input: a choice byte, then the journal. Bit 0 seals the journal with its
// CRC, so that the reader's checks past the CRC are reached; bit 1 fills the
// flash with zeros, bytes no interrupted write could have left.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::reset_program();
    fuzz::Input in{data, size};
    const uint8_t choice = in.byte();
    AdapterInfo* adapter = fuzz::install_fake_adapter(0x5D07, nullptr, 0);
    FlashInfo* flash = adapter->flash[0];
    flash->sector_size = 0x400;
    flash->block_size = 0x1000;
    flash->io_unit = 4;
    adapter->ops.op_write = fake_write;
    adapter->ops.op_erase_sector = fake_erase_sector;
    adapter->ops.op_erase_block = fake_erase_block;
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
    fuzz::write_file(JOURNAL_NAME, journal.data(), journal.size());
    fuzz::run([] { replay_journal(); });
    remove(JOURNAL_NAME);
    return 0;
}
