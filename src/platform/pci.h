// PCI configuration space: mechanism #1 for the bus search and the BIOS
// services for a found function's registers.
#pragma once

#include <cstdint>

// Register number goes into the address as given, unmasked.
uint32_t pci_cfg_read32(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg);

// 0 on success, else the BIOS status code.
int pci_bios_read16(uint8_t bus, uint8_t devfn, uint16_t reg, uint16_t* value);
int pci_bios_write16(uint8_t bus, uint8_t devfn, uint16_t reg, uint16_t value);

void pci_read32(uint8_t bus, uint8_t devfn, uint16_t reg, uint32_t* value);
void pci_write32(uint8_t bus, uint8_t devfn, uint16_t reg, uint32_t value);

// A search reads all 65536 identifier dwords, about 0.13 s of port accesses,
// and discovery searches twice for every device identifier it knows. A
// search given this record answers from one reading of the whole bus, made
// at the first search that is given it: the same answers, as long as no
// function comes or goes meanwhile. A bus with more functions than it holds
// is searched live.
struct PciBus {
    struct Present {
        uint32_t id;  // the identifier dword
        uint16_t locator;
        uint8_t domain;  // the index pc_select_pci_domain takes
    } present[128];
    int count;      // of present
    uint8_t state;  // PciBusState
};
enum PciBusState : uint8_t { BUS_UNREAD, BUS_HELD, BUS_LIVE };

// Locator domain << 16 | bus << 8 | devfn of the index-th matching
// function, or -1; the domain is the index that pc_select_pci_domain takes
// (0 on a PC without domains), searched in order. Without a record every
// search reads the bus.
int pci_find_device(uint16_t vendor, uint16_t device, int index, PciBus* bus = nullptr);

// How every message names a PCI function: "02:00.0", with the domain in
// front where it is not 0 ("0001:02:00.0"), as the kernel names them.
constexpr int PCI_LOCATION_SIZE = 20;  // "ffffffff:ff:1f.7" and its end
const char* pci_location_text(char (&text)[PCI_LOCATION_SIZE], uint32_t domain, uint8_t bus, uint8_t devfn);
