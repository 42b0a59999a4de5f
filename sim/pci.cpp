// The PCI bus: configuration space of each adapter through mechanism #1,
// BARs that size as real ones do, and the BIOS services of interrupt 0x1A.
#include "sim/machine_state.h"
#include "sim/sim.h"

namespace sim {

// Looks adapters up by bus, device and function and serves their configuration space in whole
// dwords. The address comes either from the value latched in cf8, split by cf8_target for the port
// handlers, or from the BIOS registers in int1a. An absent function is a null adapter that travels
// through the same path: reads give all ones and writes are dropped. Narrow writes are merged into
// a full dword first, and a write to a present BAR also rebuilds the machine's windows.
Adapter* pci_function(Machine& m, unsigned bus, unsigned dev, unsigned fn) {
    const uint32_t key = pci_key(bus, dev, fn);
    for (int i = 0; i < m.count; ++i)
        if (m.pci_keys[i] == key) return &m.adapters[i];
    return nullptr;
}

[[gnu::noinline]] uint32_t config_read(Adapter* a, unsigned reg) {
    if (!a) return 0xFFFFFFFF;
    // Drops the byte offset, so callers wanting a byte or word shift the dword themselves.
    reg &= 0xFC;
    const AdapterConfig& c = a->cfg;
    switch (reg) {
    case 0x00: return (uint32_t)c.device_id << 16 | c.vendor_id;
    case 0x04: return a->command;
    case 0x08: return (uint32_t)c.class_code << 24 | (uint32_t)c.subclass << 16 | (uint32_t)c.prog_if << 8 | c.revision;
    case 0x0C: return (c.multifunction ? 0x80u : 0u) << 16 | (uint32_t)a->latency << 8;
    case 0x3C: return 0x0100u | a->int_line;
    default: break;
    }
    if (reg >= 0x10 && reg <= 0x24) return a->bar[(reg - 0x10) / 4];
    return 0;
}

void config_write(Machine& m, Adapter* a, unsigned reg, uint32_t value) {
    if (!a) return;
    reg &= 0xFC;
    if (reg == 0x04) a->command = (uint16_t)value;
    if (reg == 0x0C) a->latency = (uint8_t)(value >> 8);
    if (reg == 0x3C) a->int_line = (uint8_t)value;
    if (reg >= 0x10 && reg <= 0x24) {
        int b = (int)(reg - 0x10) / 4;
        const BarConfig& bc = a->cfg.bars[b];
        if (!bc.present) return;
        // Address bits below the size stay zero, which is how software sizes a BAR: writing
        // 0xFFFFFFFF to a 0x1000-byte memory BAR reads back 0xFFFFF000. This needs a power-of-two
        // size.
        a->bar[b] = (value & ~(bc.size - 1) & (bc.io ? ~0x3u : ~0xFu)) | (bc.io ? 1u : 0u);
        rebuild_windows(m);
    }
}

// Read-modify-write of a part of a configuration dword.
void config_write_part(Machine& m, Adapter* a, unsigned reg, int width, uint32_t value) {
    unsigned shift = (reg & 3) * 8;
    // Width 4 is separate because shifting a 32-bit value by 32 is undefined. A byte at register
    // 0x3D gives shift 8 and mask 0xFF00.
    uint32_t mask = (width == 4 ? 0xFFFFFFFFu : ((1u << (8 * width)) - 1)) << shift;
    uint32_t old = config_read(a, reg);
    config_write(m, a, reg, (old & ~mask) | ((value << shift) & mask));
}

Adapter* cf8_target(Machine& m, unsigned* reg) {
    uint32_t addr = m.cf8;
    if (!(addr & 0x80000000u)) return nullptr;
    *reg = addr & 0xFC;
    // For example, 0x80001810 selects bus 0, device 3, function 0, register 0x10.
    return pci_function(m, (addr >> 16) & 0xFF, (addr >> 11) & 0x1F, (addr >> 8) & 7);
}

void int1a(BiosRegs* r) {
    Machine& m = M();
    count_port(m, false, 2 * QUS_PER_US);
    uint8_t bus = (uint8_t)(r->bx >> 8), devfn = (uint8_t)r->bx;
    Adapter* a = pci_function(m, bus, devfn >> 3, devfn & 7);
    auto ok = [&] {
        // Clears AH for success and keeps AL.
        r->ax &= 0x00FF;
        r->carry = 0;
    };
    switch (r->ax) {
    case 0xB101:  // installation check: mechanism #1, version 2.10
        r->ax = 0x0001;
        r->bx = 0x0210;
        r->cx = 0x00FF;
        r->carry = 0;
        return;
    case 0xB108:
        r->cx = (uint16_t)((r->cx & 0xFF00) | ((config_read(a, r->di) >> ((r->di & 3) * 8)) & 0xFF));
        ok();
        return;
    case 0xB109:
        // A word must lie on an even register; an odd one leaves the switch for the 0x87 error.
        if (r->di & 1) break;
        r->cx = (uint16_t)(config_read(a, r->di) >> ((r->di & 2) * 8));
        ok();
        return;
    case 0xB10B:
        config_write_part(m, a, r->di, 1, r->cx & 0xFF);
        ok();
        return;
    case 0xB10C:
        if (r->di & 1) break;
        config_write_part(m, a, r->di, 2, r->cx);
        ok();
        return;
    default:
        r->ax = (uint16_t)(0x8100 | (r->ax & 0xFF));  // function not supported
        r->carry = 1;
        return;
    }
    r->ax = (uint16_t)(0x8700 | (r->ax & 0xFF));  // bad register number
    r->carry = 1;
}

}  // namespace sim
