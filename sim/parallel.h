// The parallel flash interface of an adapter: BAR0 registers (window page,
// window base, chip select, decode windows, reset) and the byte-wide
// block-erase chips behind the 64 KiB data window at BAR4.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/internal.h"

namespace sim {

// Register offsets from BAR0.
constexpr uint32_t PAR_DECODE = 0x20000;  // 8 windows of 16 bytes: control, base
constexpr uint32_t PAR_BUS_CTRL = 0x20104;
constexpr uint32_t PAR_HEARTBEAT = 0x20314;  // free-running
constexpr uint32_t PAR_CS_STAGE = 0x31860;
constexpr uint32_t PAR_WINDOW_CTRL = 0x31864;
constexpr uint32_t PAR_CS_APPLY = 0x31880;
constexpr uint32_t PAR_WINDOW_BASE = 0x31884;
constexpr uint32_t PAR_PAGE = 0x3188C;
constexpr uint32_t PAR_RESET_CTRL = 0xF1400;
constexpr uint32_t PAR_RESET = 0xF1480;
constexpr uint32_t PAR_REGISTERS_END = 0xF1484;  // BAR0 must reach this far

constexpr uint32_t PAR_BLOCK = 0x20000;
constexpr uint32_t PAR_BUFFER = 32;
constexpr uint32_t PAR_WINDOW = 0x10000;

// Status register bits.
constexpr uint8_t SR_READY = 0x80, SR_ERASE_SUSPENDED = 0x40, SR_ERASE_ERROR = 0x20, SR_PROGRAM_ERROR = 0x10,
                  SR_VPEN_LOW = 0x08, SR_PROGRAM_SUSPENDED = 0x04, SR_LOCKED = 0x02;

struct ParallelModel {
    uint16_t id;  // manufacturer << 8 | device
    uint32_t size;
};
// The catalog part with this identifier, or null.
const ParallelModel* find_parallel_model(uint16_t id);

// One chip, as its datasheet would describe it.
struct ParallelChip {
    enum class Mode : uint8_t { array, identifier, status, erase_setup, lock_setup, buffer_count, buffer_data, buffer_confirm };
    enum class Op : uint8_t { none, erase, program, lock };

    int cs = 0;
    uint16_t id = 0;
    uint32_t size = 0;
    uint32_t decode_base = 0, decode_size = 0;
    uint8_t* mem = nullptr;
    int fd = -1;

    Mode mode = Mode::array;
    uint8_t sr = 0;  // error and suspend bits; the ready bit comes from busy_until
    Op op = Op::none;
    uint64_t busy_until = 0;  // quarter microseconds; NEVER for an erase that never ends
    bool suspended = false;
    uint64_t remaining = 0;  // of a suspended operation
    std::vector<bool> locked;  // one per block

    // Buffered write in progress
    uint32_t setup_address = 0;  // of the 0x20, 0x60 or 0xE8 that started a sequence
    uint32_t count = 0, got = 0;
    uint32_t line = 0;  // 32-byte line of the first data byte
    bool bad_sequence = false;
    uint8_t data[PAR_BUFFER] = {};
    uint32_t where[PAR_BUFFER] = {};

    bool busy(uint64_t now) const { return op != Op::none && !suspended && now < busy_until; }
    uint8_t status(uint64_t now) const { return (uint8_t)(sr | (busy(now) ? 0 : SR_READY)); }
};

class ParallelBus {
public:
    // bars: the adapter's live base address registers (they may move).
    std::string power_on(const AdapterConfig& cfg, const uint32_t* bars, AdapterStats* stats,
                         std::vector<std::string>* errors);
    void power_off();
    // True when phys is one of this interface's addresses; the access is done.
    bool read(uint32_t phys, int width, uint64_t now, uint32_t* value);
    bool write(uint32_t phys, int width, uint32_t value, uint64_t now);

    ParallelChip* chip(int cs);
    uint32_t reg(uint32_t offset);
    // Holds the device in reset: bit 0 of PAR_RESET never clears.
    void hold_reset(bool hold) { reset_held_ = hold; }

private:
    uint32_t* reg_slot(uint32_t offset);
    void chip_write(ParallelChip& c, uint32_t address, uint8_t value, uint64_t now);
    uint8_t chip_read(ParallelChip& c, uint32_t address, uint64_t now);
    void settle(ParallelChip& c, uint64_t now);
    void start(ParallelChip& c, ParallelChip::Op op, uint64_t busy_qus, uint64_t now);
    void block_erase(ParallelChip& c, uint32_t address, uint64_t now);
    void buffered_program(ParallelChip& c, uint64_t now);
    void protocol_error(const char* what, uint32_t value);
    ParallelChip* selected();
    bool window_live() const;

    const uint32_t* bars_ = nullptr;
    bool has_bar0_ = false, has_bar4_ = false;
    uint32_t bar0_size_ = 0, bar4_size_ = 0;
    AdapterStats* stats_ = nullptr;
    std::vector<std::string>* errors_ = nullptr;
    std::vector<StuckBits> stuck_bits_;
    std::vector<uint32_t> erase_fail_;
    std::vector<ParallelChip> chips_;
    uint32_t decode_[8][4] = {};
    uint32_t bus_ctrl_ = 0x00000002, reset_ctrl_ = 0x01000000;
    uint32_t cs_stage_ = 0, cs_apply_ = 0, window_ctrl_ = 0, window_base_ = 0, page_ = 0;
    int selected_cs_ = -1;
    uint64_t reset_until_ = 0;
    bool resetting_ = false, reset_held_ = false;
};

// Test-facing: the parallel interface of an adapter (machine-file order),
// null when it has none. Defined with the machine.
ParallelBus* parallel_bus(int adapter);
// The memory of the chip at chip select cs of an adapter (writable, for
// setting up tests); empty when there is none.
std::span<uint8_t> parallel_contents(int adapter, int cs);

}  // namespace sim
