// Configuration mechanism #1, the BIOS configuration-word services and the
// device search.
#include "platform/pci.h"

#include <cstdio>

#include "platform/pc.h"

namespace {

// Reads and writes PCI configuration space and finds devices by their identifier. The search uses
// the address and data ports directly, while registers of a found function go through BIOS calls,
// a word at a time. A search either walks the bus live or answers from a table filled once, with
// the memo state choosing between them. Both ways visit bus, device and function in the same
// ascending order, so an index names the same function either way.
constexpr uint16_t PCI_CONFIG_ADDRESS = 0xCF8;
constexpr uint16_t PCI_CONFIG_DATA = 0xCFC;
constexpr uint16_t BIOS_READ_CONFIG_WORD = 0xB109;
constexpr uint16_t BIOS_WRITE_CONFIG_WORD = 0xB10C;

int bios_config_call(uint16_t function, uint8_t bus, uint8_t devfn, uint16_t reg, uint16_t* cx) {
    PcBiosRegs r{};
    r.ax = function;
    // Bus in the high byte, devfn in the low one: bus 1, device 2, function 0 has devfn 0x10 and
    // gives 0x0110.
    r.bx = static_cast<uint16_t>(bus << 8 | devfn);
    r.cx = *cx;
    r.di = reg;
    pc_int1a(&r);
    *cx = r.cx;
    // The carry flag marks failure; the status code is then the high byte of ax.
    return r.carry ? r.ax >> 8 : 0;
}

}  // namespace

uint32_t pci_cfg_read32(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg) {
    // The address must be written before the data port is read. Bus 1, device 2, function 0,
    // register 0x10 gives 0x80011010.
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
    // cx carries the value in, and what comes back lands in this function's own copy, not with the
    // caller.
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

namespace {

// Every function is read: absent ones answer all ones.
void read_whole_bus(PciBus* bus) {
    bus->count = 0;
    bus->state = BUS_LIVE;
    for (int domain = 0; domain < 256 && pc_select_pci_domain(domain) >= 0; ++domain) {
        for (uint32_t b = 0; b < 256; ++b) {
            for (uint32_t dev = 0; dev < 32; ++dev) {
                for (uint32_t fn = 0; fn < 8; ++fn) {
                    const uint32_t id = pci_cfg_read32(b, dev, fn, 0);
                    if (id == 0xFFFFFFFFu) continue;
                    if (bus->count == int(sizeof bus->present / sizeof bus->present[0])) return;
                    bus->present[bus->count++] = {id, static_cast<uint16_t>(b << 8 | dev << 3 | fn),
                                                  static_cast<uint8_t>(domain)};
                }
            }
        }
    }
    bus->state = BUS_HELD;
}

int search_live(uint32_t wanted, int index) {
    int found = 0;
    for (int domain = 0; domain < 256 && pc_select_pci_domain(domain) >= 0; ++domain) {
        for (uint32_t bus = 0; bus < 256; ++bus) {
            for (uint32_t dev = 0; dev < 32; ++dev) {
                for (uint32_t fn = 0; fn < 8; ++fn) {
                    if (pci_cfg_read32(bus, dev, fn, 0) != wanted) continue;
                    if (found == index) return domain << 16 | static_cast<int>(bus << 8 | dev << 3 | fn);
                    ++found;
                }
            }
        }
    }
    return -1;
}

}  // namespace

int pci_find_device(uint16_t vendor, uint16_t device, int index, PciBus* bus) {
    const uint32_t wanted = static_cast<uint32_t>(device) << 16 | vendor;
    if (bus != nullptr && bus->state == BUS_UNREAD) read_whole_bus(bus);
    if (bus == nullptr || bus->state != BUS_HELD) return search_live(wanted, index);
    int found = 0;
    for (int i = 0; i < bus->count; ++i) {
        if (bus->present[i].id != wanted) continue;
        if (found == index) return bus->present[i].domain << 16 | bus->present[i].locator;
        ++found;
    }
    return -1;
}

// At most 8 + 1 + 7 characters and the end: the text always fits.
