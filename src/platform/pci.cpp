// Configuration mechanism #1, the BIOS configuration-word services and the
// device search.
#include "platform/pci.h"

#include "adapters/adapter.h"
#include "platform/pc.h"

namespace {

constexpr uint16_t PCI_CONFIG_ADDRESS = 0xCF8;
constexpr uint16_t PCI_CONFIG_DATA = 0xCFC;
constexpr uint16_t BIOS_READ_CONFIG_WORD = 0xB109;
constexpr uint16_t BIOS_WRITE_CONFIG_WORD = 0xB10C;

int bios_config_call(uint16_t function, uint8_t bus, uint8_t devfn, uint16_t reg, uint16_t* cx) {
    PcBiosRegs r{};
    r.ax = function;
    r.bx = static_cast<uint16_t>(bus << 8 | devfn);
    r.cx = *cx;
    r.di = reg;
    pc_int1a(&r);
    *cx = r.cx;
    return r.carry ? r.ax >> 8 : 0;
}

// I/O spaces keep two type bits, memory spaces four.
uint32_t bar_address_bits(uint32_t v) { return (v & 1u) ? v & ~0x3u : v & ~0xFu; }

}  // namespace

uint32_t pci_cfg_read32(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg) {
    pc_out32(PCI_CONFIG_ADDRESS, 0x80000000u | bus << 16 | device << 11 | function << 8 | reg);
    return pc_in32(PCI_CONFIG_DATA);
}

int pci_bios_read16(uint8_t bus, uint8_t devfn, uint16_t reg, uint16_t* value) {
    uint16_t cx = 0;
    int status = bios_config_call(BIOS_READ_CONFIG_WORD, bus, devfn, reg, &cx);
    *value = cx;
    return status;
}

int pci_bios_write16(uint8_t bus, uint8_t devfn, uint16_t reg, uint16_t value) {
    return bios_config_call(BIOS_WRITE_CONFIG_WORD, bus, devfn, reg, &value);
}

void pci_read32(uint8_t bus, uint8_t devfn, uint16_t reg, uint32_t* value) {
    uint16_t high = 0;
    uint16_t low = 0;
    pci_bios_read16(bus, devfn, static_cast<uint16_t>(reg + 2), &high);
    pci_bios_read16(bus, devfn, reg, &low);
    *value = static_cast<uint32_t>(low) | static_cast<uint32_t>(high) << 16;
}

void pci_write32(uint8_t bus, uint8_t devfn, uint16_t reg, uint32_t value) {
    pci_bios_write16(bus, devfn, reg, static_cast<uint16_t>(value));
    pci_bios_write16(bus, devfn, static_cast<uint16_t>(reg + 2), static_cast<uint16_t>(value >> 16));
}

int pci_find_device(uint16_t vendor, uint16_t device, int index) {
    const uint32_t wanted = static_cast<uint32_t>(device) << 16 | vendor;
    int found = 0;
    for (uint32_t bus = 0; bus < 256; ++bus) {
        for (uint32_t dev = 0; dev < 32; ++dev) {
            // Every function is read: absent ones answer all ones.
            for (uint32_t fn = 0; fn < 8; ++fn) {
                if (pci_cfg_read32(bus, dev, fn, 0) != wanted) continue;
                if (found == index) return static_cast<int>(bus << 8 | dev << 3 | fn);
                ++found;
            }
        }
    }
    return -1;
}

int pci_fill_adapter(AdapterInfo* adapter, uint16_t device, int index, uint16_t vendor) {
    int loc = pci_find_device(vendor, device, index);
    if (loc == -1) return -1;
    adapter->device_id = device;
    adapter->vendor_id = vendor;
    adapter->bus = static_cast<uint8_t>(loc >> 8);
    adapter->devfn = static_cast<uint8_t>(loc & 0xFF);
    const uint8_t bus = adapter->bus;
    const uint8_t devfn = adapter->devfn;

    // Each register is sized and restored before the next is touched; a
    // 64-bit pair is sized as two registers.
    for (int b = 0; b < 6; ++b) {
        const uint16_t reg = static_cast<uint16_t>(0x10 + 4 * b);
        uint32_t v = 0;
        pci_read32(bus, devfn, reg, &v);
        adapter->bar[b] = bar_address_bits(v);
        uint32_t s = 0;
        pci_write32(bus, devfn, reg, 0xFFFFFFFFu);
        pci_read32(bus, devfn, reg, &s);
        pci_write32(bus, devfn, reg, v);
        adapter->bar_size[b] = ~bar_address_bits(s) + 1u;
    }
    pci_read32(bus, devfn, 0x30, &adapter->rom_bar);
    pci_read32(bus, devfn, 0x08, &adapter->class_rev);
    pci_read32(bus, devfn, 0x0C, &adapter->header_dword);
    return 0;
}
