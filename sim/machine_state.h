// The emulated PC's state, shared by the files of its devices: the
// processor and memory, the keyboard controller, the interval timer, the PCI
// bus and the adapters with their register windows and SPI controllers.
// The register path of the indexed pair is here, inline, because a driver
// touches it more than anything else.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/internal.h"
#include "sim/parallel.h"

namespace sim {

constexpr uint16_t PROGRAM_DS = 0x1000;  // where the program's data segment sits
constexpr uint32_t PROGRAM_DS_BASE = PROGRAM_DS * 16u;
constexpr size_t MAX_LOGGED_COMMANDS = 1u << 18;  // bounds memory on long runs
constexpr uint64_t CONTROLLER_BUSY_QUS = 2 * QUS_PER_US;

struct Segment {
    uint16_t selector;
    uint32_t base;
    uint32_t limit;
};

struct HostObject {
    const uint8_t* data;
    uint32_t size;
    uint32_t linear;
};

struct Adapter {
    AdapterConfig cfg;
    bool staged = false;
    uint32_t bar[6] = {};
    uint16_t command = 0;
    uint8_t latency = 0, int_line = 0;
    // SPI controller
    uint32_t ctrl = 0, addr = 0, data = 0;
    uint64_t busy_until = 0;
    bool hung = false;  // the busy bit never clears again
    // where the registers sit now (follows the BARs)
    uint32_t index_reg = 0, data_reg = 0;  // indexed wiring
    uint32_t window = 0;                   // window_c0, window_64k
    bool has_index = false, has_window = false;
    // indexed window
    uint32_t index = 0;
    uint32_t cpu_access = 0;
    uint32_t other_regs[64] = {};
    bool has_chip = false;
    SpiChip chip;
    std::unique_ptr<ParallelBus> par;  // the parallel interface only
    AdapterStats stats{};
    std::vector<SpiCommand> log;
    std::vector<std::string> errors;
};

struct Window {
    uint32_t base;
    uint32_t size;
    Adapter* adapter;
};

struct Machine {
    MachineConfig cfg;
    uint64_t commands = 0;  // controller commands so far, every adapter's
    std::vector<std::pair<uint64_t, uint32_t>> erases;  // command number and address of each erase
    int count = 0;
    Adapter adapters[MAX_SIM_ADAPTERS];
    uint32_t pci_keys[MAX_SIM_ADAPTERS] = {};  // where each adapter answers, for a quick bus scan
    Window mem_windows[MAX_SIM_ADAPTERS * 6];
    int mem_window_count = 0;
    bool windows_disjoint = true;
    const Window* last_window = nullptr;
    // The indexed adapter whose index and data registers both lie in the one
    // window that holds them; set once the driver has reached them.
    Adapter* hot = nullptr;
    Window io_windows[MAX_SIM_ADAPTERS * 6];
    int io_window_count = 0;
    uint32_t io_low = 0, io_high = 0;  // the ports that any I/O window covers lie in [io_low, io_high)

    uint64_t now = 0;  // quarter microseconds
    // The time split of the statistics (sim::TimeSplit), in quarter
    // microseconds. Busy times are added when they begin, up to the latest
    // end so far; what lies past now is taken off when the split is read.
    uint64_t chip_until = 0, controller_until = 0;
    uint64_t chip_qus = 0, controller_qus = 0, pause_qus = 0, other_qus = 0;

    // processor
    Segment seg[4] = {};
    uint32_t cr0 = 0x00000010;
    bool v86 = false;
    bool plain_real = true;  // real mode, no monitor: a segment load only sets the base
    uint32_t gdt_base = 0;
    uint16_t gdt_limit = 0;
    bool gdt_loaded = false;
    bool interrupts = true;
    HostObject hosts[32];
    int host_count = 0;
    uint32_t host_next = 0x100;

    // keyboard controller
    uint8_t out_port = 0xDD;
    uint32_t a20_mask = ~(1u << 20);  // what the A20 gate lets through of an address
    uint8_t out_buf = 0;
    uint8_t command_byte = 0x45;
    bool obf = false, ibf = false, last_was_command = false;
    uint8_t pending = 0;  // 0xD1 or 0x60 awaiting its data byte

    // interval timer channel 0
    uint16_t latch = 0;
    bool latched = false;
    bool high_next = false;

    uint32_t cf8 = 0;

    // sparse RAM: 1024 directories of 1024 pages of 4 KiB
    std::unique_ptr<std::unique_ptr<uint8_t[]>[]> ram[1024];
    uint8_t io_store[65536] = {};
};

extern std::unique_ptr<Machine> g_machine;
extern std::vector<RegAccess>* g_access_log;

[[gnu::cold, gnu::noinline]] void load_lazily();

inline Machine& M() {
    if (!g_machine) load_lazily();
    return *g_machine;
}

[[noreturn]] void fault(const char* what, uint32_t value);

// Bus, device and function as configuration mechanism #1 places them.
inline uint32_t pci_key(unsigned bus, unsigned dev, unsigned fn) { return bus << 16 | dev << 11 | fn << 8; }

[[noreturn, gnu::cold, gnu::noinline]] void cut_power(uint64_t after);

// A chip (or, with from past every chip's end, a controller) busy over
// [from, until): the part no earlier busy time covers is added to total.
inline void add_busy(uint64_t from, uint64_t until, uint64_t& end, uint64_t& total) {
    if (from < end) from = end;
    if (until <= from) return;
    total += until - from;  // modulo 2^64 for a busy time that never ends; see time_split()
    end = until;
}

// One port access or BIOS call of qus: a pause's when the program only
// waits (the timer, the delay port) and nothing is busy.
inline void count_port(Machine& m, bool pause, uint64_t qus) {
    if (m.now >= m.chip_until && m.now >= m.controller_until) (pause ? m.pause_qus : m.other_qus) += qus;
    m.now += qus;
}

inline void count_command(Machine& m) {
    if (m.commands + 1 == m.cfg.power_cut_after) cut_power(m.cfg.power_cut_after);
    ++m.commands;
}

// keyboard controller (kbc.cpp)
void set_output_port(Machine& m, uint8_t value);
uint8_t kbc_status(Machine& m);
void kbc_command(Machine& m, uint8_t cmd);
void kbc_data(Machine& m, uint8_t v);

// interval timer (timer.cpp)
uint16_t timer_count(const Machine& m);
uint8_t timer_read(Machine& m);
void timer_control(Machine& m, uint8_t v);

// PCI configuration space (pci.cpp)
Adapter* pci_function(Machine& m, unsigned bus, unsigned dev, unsigned fn);
uint32_t config_read(Adapter* a, unsigned reg);
void config_write_part(Machine& m, Adapter* a, unsigned reg, int width, uint32_t value);
Adapter* cf8_target(Machine& m, unsigned* reg);

// memory (memory.cpp)
uint8_t ram_read8(Machine& m, uint32_t phys);
uint32_t ram_read(Machine& m, uint32_t phys, int width);
void ram_write(Machine& m, uint32_t phys, int width, uint32_t v);

// the adapters' windows (adapter_windows.cpp)
void rebuild_windows(Machine& m);
uint32_t phys_read(Machine& m, uint32_t phys, int width);
void phys_write(Machine& m, uint32_t phys, int width, uint32_t v);
Window* io_window(Machine& m, uint16_t port);

// SPI controller (spi_controller.cpp)
void controller_error(Adapter& a, const char* what, uint32_t value);
void start_command(Machine& m, Adapter& a, uint8_t opcode, bool has_address, uint32_t address, int count,
                   bool reading);

inline bool controller_busy(const Machine& m, const Adapter& a) { return m.now < a.busy_until; }

// Registers of the flash interface, by offset.
[[gnu::always_inline]] inline uint32_t reg_read(Machine& m, Adapter& a, uint32_t off) {
    ++a.stats.register_reads;
    switch (off) {
    case 0x00: {
        uint32_t busy_bit = a.staged ? 0x00100000u : 0x10u;
        return controller_busy(m, a) ? a.ctrl | busy_bit : a.ctrl & ~busy_bit;
    }
    case 0x04: return a.addr;
    case 0x08: return a.data;
    default: return off < 0x100 && off % 4 == 0 ? a.other_regs[off / 4] : 0xFFFFFFFF;
    }
}

[[gnu::always_inline]] inline void reg_write(Machine& m, Adapter& a, uint32_t off, uint32_t value) {
    ++a.stats.register_writes;
    if (off <= 0x08 && controller_busy(m, a)) {
        controller_error(a, "controller register written while busy", off);
        return;
    }
    switch (off) {
    case 0x00:
        a.ctrl = value;
        if (!a.staged && (value & 0x10))
            start_command(m, a, (uint8_t)(value >> 16), value & 0x1000, a.addr & 0xFFFFFF, (value >> 8) & 7,
                          value & 0x2000);
        else if (a.staged && (value & 0x00100000))
            start_command(m, a, (uint8_t)(a.addr >> 24), a.addr & (1u << 22), a.addr & 0x3FFFF, (a.addr >> 19) & 7,
                          a.addr & (1u << 23));
        return;
    case 0x04: a.addr = value; return;
    case 0x08: a.data = value; return;
    default:
        if (off < 0x100 && off % 4 == 0) a.other_regs[off / 4] = value;
        return;
    }
}

// The data register of the indexed interface: which register the index reaches.
enum class Target { spi, cpu_access, nothing };
inline Target index_target(const Adapter& a, uint32_t index, uint32_t* off) {
    if (a.cfg.flagged) {
        if ((index & 0xFF000000u) == 0x06000000u) {
            *off = index & 0x00FFFFFFu;
            return Target::spi;
        }
        return index == 0x02000070u ? Target::cpu_access : Target::nothing;
    }
    if (index & 0xFF000000u) return Target::nothing;
    *off = index;
    return index == 0x70 ? Target::cpu_access : Target::spi;
}

[[gnu::always_inline]] inline uint32_t indexed_data_read(Machine& m, Adapter& a) {
    uint32_t off = 0;
    switch (index_target(a, a.index, &off)) {
    case Target::spi: return reg_read(m, a, off);
    case Target::cpu_access: ++a.stats.register_reads; return a.cpu_access;
    case Target::nothing: break;
    }
    return 0xFFFFFFFF;
}

inline void indexed_data_write(Machine& m, Adapter& a, uint32_t value) {
    uint32_t off = 0;
    switch (index_target(a, a.index, &off)) {
    case Target::spi: reg_write(m, a, off, value); return;
    case Target::cpu_access: ++a.stats.register_writes; a.cpu_access = value; return;
    case Target::nothing: return;
    }
}

[[gnu::cold, gnu::noinline]] inline void log_access_now(bool write, bool io, int width, uint32_t address, uint32_t value) {
    g_access_log->push_back({write, io, (uint8_t)width, address, value});
}

inline void log_access(bool write, bool io, int width, uint32_t address, uint32_t value) {
    if (g_access_log) [[unlikely]]
        log_access_now(write, io, width, address, value);
}

inline uint32_t physical(Machine& m, int seg, uint32_t offset, int width) {
    const Segment& s = m.seg[seg & 3];
    uint32_t linear = s.base + offset;
    if ((uint64_t)offset + (uint64_t)width - 1 > s.limit) fault("segment limit exceeded", linear);
    linear &= m.a20_mask;
    m.now += 1;
    return linear;
}

}  // namespace sim
