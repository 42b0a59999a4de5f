// Register access methods of the device families.
#include "families/regs.h"

#include "families/family.h"
#include "platform/flat.h"
#include "platform/pc.h"

namespace {

constexpr uint32_t INDEX_REGISTER = 0xA8;
constexpr uint32_t DATA_REGISTER = 0xAC;
constexpr uint32_t INDEX_ACCESS_FLAGS = 0x06000000;
constexpr uint32_t INDEX_CPU_ACCESS_FLAG = 0x02000000;

// The index goes out first; nothing may touch the index register before the
// data access that follows it. The register keeps what was written last:
// a data access to the register selected already needs no index (register
// offsets are small).
void select_index(AdapterInfo* a, uint32_t offset) {
    const uint16_t held = uint16_t(offset + 1);
    if (a->held_index == held) return;
    uint32_t index = is_plain_index_device(a->device_id) ? offset : offset | INDEX_ACCESS_FLAGS;
    flat_write32(a->reg_base + INDEX_REGISTER, index);
    a->held_index = held;
}

uint16_t io_port_of(const AdapterInfo* a) { return static_cast<uint16_t>(a->reg_base); }

}  // namespace

uint32_t reg_read_indexed(AdapterInfo* adapter, uint32_t offset) {
    select_index(adapter, offset);
    return flat_read32(adapter->reg_base + DATA_REGISTER);
}

void reg_write_indexed(AdapterInfo* adapter, uint32_t offset, uint32_t value) {
    select_index(adapter, offset);
    flat_write32(adapter->reg_base + DATA_REGISTER, value);
}

void reg_write_indexed_flagged(AdapterInfo* adapter, uint32_t offset, uint32_t value) {
    flat_write32(adapter->reg_base + INDEX_REGISTER, offset | INDEX_CPU_ACCESS_FLAG);
    forget_held_index(adapter);
    flat_write32(adapter->reg_base + DATA_REGISTER, value);
}

uint32_t reg_read_window_c0(AdapterInfo* adapter, uint32_t offset) {
    return flat_read32(adapter->reg_base + 0xC0 + offset);
}

void reg_write_window_c0(AdapterInfo* adapter, uint32_t offset, uint32_t value) {
    flat_write32(adapter->reg_base + 0xC0 + offset, value);
}

uint32_t reg_read_window_64k(AdapterInfo* adapter, uint32_t offset) {
    return flat_read32(adapter->reg_base + 0x10000 + offset);
}

void reg_write_window_64k(AdapterInfo* adapter, uint32_t offset, uint32_t value) {
    flat_write32(adapter->reg_base + 0x10000 + offset, value);
}

uint32_t reg_read_io(AdapterInfo* adapter, uint32_t offset) {
    return io_read32(io_port_of(adapter), static_cast<uint16_t>(0x10 + offset));
}

void reg_write_io(AdapterInfo* adapter, uint32_t offset, uint32_t value) {
    io_write32(io_port_of(adapter), static_cast<uint16_t>(0x10 + offset), value);
}

uint32_t io_read32(uint16_t port_base, uint16_t offset) {
    return pc_in32(static_cast<uint16_t>(port_base + offset));
}

void io_write32(uint16_t port_base, uint16_t offset, uint32_t value) {
    pc_out32(static_cast<uint16_t>(port_base + offset), value);
}
