// The ways of reaching an adapter's flash-interface registers. Offsets are
// relative to the interface's register block; values are u32.
#pragma once

#include <cstdint>

struct AdapterInfo;

// Index/data pair at reg_base + 0xA8 / + 0xAC. The index goes out only
// when the index register does not hold it already (AdapterInfo's
// held_index; forget_held_index where the adapter may have changed it).
uint32_t reg_read_indexed(AdapterInfo* adapter, uint32_t offset);
void reg_write_indexed(AdapterInfo* adapter, uint32_t offset, uint32_t value);
// Indexed write whose index always carries 0x02000000.
void reg_write_indexed_flagged(AdapterInfo* adapter, uint32_t offset, uint32_t value);

// Memory at reg_base + 0xC0 + offset.
uint32_t reg_read_window_c0(AdapterInfo* adapter, uint32_t offset);
void reg_write_window_c0(AdapterInfo* adapter, uint32_t offset, uint32_t value);

// Memory at reg_base + 0x10000 + offset.
uint32_t reg_read_window_64k(AdapterInfo* adapter, uint32_t offset);
void reg_write_window_64k(AdapterInfo* adapter, uint32_t offset, uint32_t value);

// I/O port (low 16 bits of reg_base) + 0x10 + offset, in 16-bit arithmetic.
uint32_t reg_read_io(AdapterInfo* adapter, uint32_t offset);
void reg_write_io(AdapterInfo* adapter, uint32_t offset, uint32_t value);

uint32_t io_read32(uint16_t port_base, uint16_t offset);
void io_write32(uint16_t port_base, uint16_t offset, uint32_t value);
