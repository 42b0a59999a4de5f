// KSBACK.EFI: the UEFI backend's rules, checked in the guest of make
// check-uefi where the firmware lists the adapters of the machine file: the
// bus search over the firmware's functions, BAR sizing that never writes a
// BAR, flat memory and ports only inside the BARs of a claimed adapter, and
// the timer's mode-3 count against the firmware's Stall. One line per
// check, then "backend: N passed, M failed".
//
//   KSBACK.EFI CLAIMED_DEVICE OTHER_DEVICE   (hexadecimal identifiers)
#include <cstdio>
#include <cstdlib>

#include "base/globals.h"
#include "base/output.h"
#include "platform/flat.h"
#include "platform/pc.h"
#include "platform/pci.h"
#include "uefi/efi.h"

namespace {

int s_Passed, s_Failed;

void check(bool good, const char* what, unsigned long value) {
    ++(good ? s_Passed : s_Failed);
    printf("backend: %s %s (0x%lX)\n", what, good ? "ok" : "FAILED", value);
}

constexpr uint16_t VENDOR = 0x1E5B;

struct Found {
    uint32_t domain;
    uint8_t bus, devfn;
    uint32_t bar[6];
};

bool find(uint16_t device, Found* found) {
    const int locator = pci_find_device(VENDOR, device, 0);
    if (locator < 0) return false;
    found->domain = uint32_t(pc_select_pci_domain(locator >> 16));
    found->bus = uint8_t(locator >> 8);
    found->devfn = uint8_t(locator);
    for (int b = 0; b < 6; ++b) pci_read32(found->bus, found->devfn, uint16_t(0x10 + 4 * b), &found->bar[b]);
    return true;
}

// The firmware's own view of a register, past the backend's copy.
uint32_t firmware_register(const Found& f, uint32_t reg) {
    uint32_t value = 0;
    EFI_GUID guid = EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID;
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* bridge = nullptr;
    if (EFI_ERROR(g_EfiBoot->LocateProtocol(&guid, nullptr, reinterpret_cast<void**>(&bridge)))) return 0;
    const uint64_t address = uint64_t(f.bus) << 24 | uint64_t(f.devfn >> 3) << 16 | uint64_t(f.devfn & 7) << 8 | reg;
    bridge->Pci.Read(bridge, EfiPciIoWidthUint32, address, 1, &value);
    return value;
}

uint32_t memory_bar(const Found& f) {
    for (uint32_t bar : f.bar) {
        if (bar != 0 && !(bar & 1)) return bar & ~0xFu;
    }
    return 0;
}

uint16_t io_bar(const Found& f) {
    for (uint32_t bar : f.bar) {
        if (bar & 1) return uint16_t(bar & ~0x3u);
    }
    return 0;
}

uint16_t timer_count() {
    pc_out8(0x43, 0x00);
    const uint8_t low = pc_in8(0x40);
    return uint16_t(low | pc_in8(0x40) << 8);
}

}  // namespace

// The backend ends a run that cannot go on through the program's exit; here
// there is no program to shut down.
void exit_program(int status) { exit(status); }

int main(int argc, char** argv) {
    set_output_hook(3, reinterpret_cast<OutputHook>(&printf));
    if (argc != 3) {
        printf("usage: KSBACK.EFI CLAIMED_DEVICE OTHER_DEVICE\n");
        return 2;
    }
    Found claimed{}, other{};
    const bool both = find(uint16_t(strtoul(argv[1], nullptr, 16)), &claimed) &&
                      find(uint16_t(strtoul(argv[2], nullptr, 16)), &other);
    check(both, "the bus search finds both adapters", claimed.bus << 8 | claimed.devfn);
    if (!both) return 1;
    check(pc_select_pci_domain(0) == 0 && pc_select_pci_domain(1) == -1, "one PCI domain, segment 0",
          claimed.domain);
    check(pci_cfg_read32(0xFE, 31, 7, 0) == 0xFFFFFFFFu, "a function the firmware does not list reads all ones",
          pci_cfg_read32(0xFE, 31, 7, 0));

    // Sizing answers from the copy; the firmware's register keeps its BAR.
    const uint32_t before = firmware_register(claimed, 0x10);
    pci_write32(claimed.bus, claimed.devfn, 0x10, 0xFFFFFFFFu);
    uint32_t sized = 0;
    pci_read32(claimed.bus, claimed.devfn, 0x10, &sized);
    const uint32_t during = firmware_register(claimed, 0x10);
    pci_write32(claimed.bus, claimed.devfn, 0x10, claimed.bar[0]);
    check(sized == 0xFFF00000u, "BAR0 sizes as 1 MiB", sized);
    check(during == before && before == claimed.bar[0], "the BAR register itself is never written", during);

    // Nothing is reached before the claim, and only the claimed adapter after it.
    // The indexed register pair of the family-5 adapter: BAR5 + 0xA8.
    const uint32_t index = (claimed.bar[5] & ~0xFu) + 0xA8;
    check(flat_read32(index) == 0xFFFFFFFFu, "an unclaimed adapter's BAR reads all ones", index);
    check(pc_claim_pci_function(claimed.domain, claimed.bus, claimed.devfn) == 0, "the adapter without a driver is claimed", 0);
    flat_write32(index, 0x06000000u);
    check(flat_read32(index) == 0x06000000u, "the claimed adapter's index register holds what was written",
          flat_read32(index));
    check(flat_read32(memory_bar(other)) == 0xFFFFFFFFu, "the other adapter's BAR still reads all ones",
          memory_bar(other));
    check(flat_read8(0x000F0000u) == 0xFF, "memory outside every BAR reads all ones", 0xF0000);
    check(pc_in8(uint16_t(io_bar(other) + 0x10)) == 0xFF, "the other adapter's ports read all ones", io_bar(other));
    check(pc_in8(0x80) == 0xFF, "a port outside every BAR reads all ones", 0x80);

    // Mode 3: 2 counts per input clock, about 23864 over 10 ms.
    const uint16_t start = timer_count();
    g_EfiBoot->Stall(10000);
    const uint16_t counts = uint16_t(start - timer_count());
    check(counts > 19000 && counts < 29000, "the timer counts in mode 3 over 10 ms", counts);

    printf("backend: %d passed, %d failed\n", s_Passed, s_Failed);
    return s_Failed == 0 ? 0 : 1;
}
