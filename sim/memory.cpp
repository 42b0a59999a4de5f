// The processor side: segment registers with their cached limits, CR0 and
// the descriptor-table register, the interrupt flag, sparse RAM, and the
// memory accesses a program makes through a segment or a CPU emulator
// makes on the bus.
#include <cstring>

#include "sim/bus.h"
#include "sim/machine_state.h"
#include "sim/sim.h"

namespace sim {

uint8_t* ram_page(Machine& m, uint32_t phys, bool create) {
    auto& dir = m.ram[phys >> 22];
    if (!dir) {
        if (!create) return nullptr;
        dir = std::make_unique<std::unique_ptr<uint8_t[]>[]>(1024);
    }
    auto& page = dir[(phys >> 12) & 1023];
    if (!page) {
        if (!create) return nullptr;
        page = std::make_unique<uint8_t[]>(4096);
        std::memset(page.get(), 0, 4096);
    }
    return page.get();
}

uint8_t ram_read8(Machine& m, uint32_t phys) {
    if (phys - PROGRAM_DS_BASE < 0x10000u) {
        for (int i = 0; i < m.host_count; ++i) {
            const HostObject& h = m.hosts[i];
            if (phys - h.linear < h.size) return h.data[phys - h.linear];
        }
    }
    uint8_t* p = ram_page(m, phys, false);
    return p ? p[phys & 0xFFF] : 0;
}

void ram_write8(Machine& m, uint32_t phys, uint8_t v) { ram_page(m, phys, true)[phys & 0xFFF] = v; }

[[gnu::noinline]] uint32_t ram_read(Machine& m, uint32_t phys, int width) {
    uint32_t v = 0;
    for (int i = 0; i < width; ++i) v |= (uint32_t)ram_read8(m, phys + (uint32_t)i) << (8 * i);
    return v;
}

[[gnu::noinline]] void ram_write(Machine& m, uint32_t phys, int width, uint32_t v) {
    for (int i = 0; i < width; ++i) ram_write8(m, phys + (uint32_t)i, (uint8_t)(v >> (8 * i)));
}

namespace {

[[gnu::noinline]] int load_segment_slow(Machine& m, int seg, uint16_t selector) {
    if (seg < 0 || seg > 3) return -1;
    Segment& s = m.seg[seg];
    bool in_table = m.gdt_loaded && (selector & ~7u) != 0 && (uint32_t)(selector | 7u) <= m.gdt_limit;
    if (m.v86) {
        // The monitor refuses what would need a descriptor.
        if (in_table) return -1;
    } else if (m.cr0 & 1) {
        if (selector & 4) return -1;  // no local descriptor table here
        if ((selector & ~7u) == 0) {
            s = {selector, 0, 0};
            return 0;
        }
        if (!in_table) return -1;
        uint32_t at = m.gdt_base + (selector & ~7u);
        uint8_t d[8];
        for (int i = 0; i < 8; ++i) d[i] = ram_read8(m, at + (uint32_t)i);
        if (!(d[5] & 0x80)) return -1;  // not present
        uint32_t limit = d[0] | (uint32_t)d[1] << 8 | (uint32_t)(d[6] & 0x0F) << 16;
        if (d[6] & 0x80) limit = limit << 12 | 0xFFF;
        s = {selector, d[2] | (uint32_t)d[3] << 8 | (uint32_t)d[4] << 16 | (uint32_t)d[7] << 24, limit};
        return 0;
    }
    // Real-mode load: the cached limit stays as it was.
    s.selector = selector;
    s.base = (uint32_t)selector << 4;
    return 0;
}

}  // namespace

int load_segment(int seg, uint16_t selector) {
    Machine& m = M();
    // Real mode without a monitor, as around every flat access: only the
    // base changes.
    if ((unsigned)seg <= 3 && m.plain_real) {
        m.seg[seg].selector = selector;
        m.seg[seg].base = (uint32_t)selector << 4;
        return 0;
    }
    return load_segment_slow(m, seg, selector);
}

uint16_t segment_value(int seg) { return M().seg[seg & 3].selector; }

uint8_t mem_read8(int seg, uint32_t offset) {
    Machine& m = M();
    return (uint8_t)phys_read(m, physical(m, seg, offset, 1), 1);
}

namespace {

// Out of line, so that the indexed pair's path below needs no call and keeps
// everything in registers.
[[gnu::noinline]] uint32_t phys_read32(Machine& m, uint32_t phys) { return phys_read(m, phys, 4); }
[[gnu::noinline]] void phys_write32(Machine& m, uint32_t phys, uint32_t v) { phys_write(m, phys, 4, v); }

}  // namespace

// The indexed pair is what a driver touches most: straight to its adapter
// (there is a hot adapter only while no access log watches).

uint32_t mem_read32(int seg, uint32_t offset) {
    Machine& m = M();
    uint32_t phys = physical(m, seg, offset, 4);
    Adapter* a = m.hot;
    if (a != nullptr && phys == a->data_reg) [[likely]]
        return indexed_data_read(m, *a);
    return phys_read32(m, phys);
}

void mem_write8(int seg, uint32_t offset, uint8_t value) {
    Machine& m = M();
    phys_write(m, physical(m, seg, offset, 1), 1, value);
}

void mem_write32(int seg, uint32_t offset, uint32_t value) {
    Machine& m = M();
    uint32_t phys = physical(m, seg, offset, 4);
    Adapter* a = m.hot;
    if (a != nullptr) {
        if (phys == a->index_reg) {
            a->index = value;
            return;
        }
        if (phys == a->data_reg) return indexed_data_write(m, *a, value);
    }
    phys_write32(m, phys, value);
}

uint32_t bus_read(uint32_t address, int width) {
    Machine& m = M();
    m.now += 1;
    return phys_read(m, address & m.a20_mask, width);
}

void bus_write(uint32_t address, int width, uint32_t value) {
    Machine& m = M();
    m.now += 1;
    phys_write(m, address & m.a20_mask, width, value);
}

uint32_t read_cr0() {
    Machine& m = M();
    return m.v86 ? m.cr0 | 1 : m.cr0;
}

int write_cr0(uint32_t value) {
    Machine& m = M();
    if (m.v86) return -1;
    m.cr0 = value;
    m.plain_real = !(value & 1);
    return 0;
}

int load_gdtr(const uint8_t image[6]) {
    Machine& m = M();
    m.gdt_limit = (uint16_t)(image[0] | image[1] << 8);
    m.gdt_base = image[2] | (uint32_t)image[3] << 8 | (uint32_t)image[4] << 16 | (uint32_t)image[5] << 24;
    m.gdt_loaded = true;
    return 0;
}

uint32_t linear_address(const void* object, uint32_t size) {
    Machine& m = M();
    const uint8_t* p = static_cast<const uint8_t*>(object);
    for (int i = 0; i < m.host_count; ++i) {
        HostObject& h = m.hosts[i];
        if (h.data == p && size <= h.size) return h.linear;
    }
    uint32_t off = (m.host_next + 15) & ~15u;
    if (m.host_count == 32 || (uint64_t)off + size > 0x10000) fault("data segment full", PROGRAM_DS_BASE + off);
    m.hosts[m.host_count++] = {p, size, PROGRAM_DS_BASE + off};
    m.host_next = off + size;
    return PROGRAM_DS_BASE + off;
}

void disable_interrupts() { M().interrupts = false; }
void enable_interrupts() { M().interrupts = true; }

}  // namespace sim
