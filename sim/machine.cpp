// The emulated PC: processor segment state, memory, keyboard controller,
// interval timer, PCI bus and the adapters with their SPI controllers.
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "sim/bus.h"
#include "sim/internal.h"
#include "sim/parallel.h"
#include "sim/sim.h"

namespace sim {

namespace {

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

// The keyboard controller's output port; bit 1 is the A20 gate.
void set_output_port(Machine& m, uint8_t value) {
    m.out_port = value;
    m.a20_mask = (value & 0x02) ? 0xFFFFFFFFu : ~(1u << 20);
}

std::unique_ptr<Machine> g_machine;
std::vector<RegAccess>* g_access_log = nullptr;
bool g_keys_fed = false;
std::string g_keys;
size_t g_key_pos = 0;
bool g_atexit_done = false;
const std::vector<SpiCommand> kNoCommands;
const std::vector<std::string> kNoErrors;
const AdapterStats kNoStats{};

[[gnu::cold, gnu::noinline]] void load_lazily();

inline Machine& M() {
    if (!g_machine) load_lazily();
    return *g_machine;
}

[[noreturn]] void fault(const char* what, uint32_t value) {
    std::fflush(stdout);
    std::fprintf(stderr, "ksflash: emulated PC: %s at 0x%08X\n", what, (unsigned)value);
    std::exit(6);  // the status dospc gives a processor exception
}

// ---- power-on and power-off ----

void unmap(Machine& m) {
    for (int i = 0; i < m.count; ++i) {
        SpiChip& c = m.adapters[i].chip;
        unmap_contents(&c.mem, &c.fd, c.model.size);
        if (m.adapters[i].par) m.adapters[i].par->power_off();
    }
}

// Bus, device and function as configuration mechanism #1 places them.
inline uint32_t pci_key(unsigned bus, unsigned dev, unsigned fn) { return bus << 16 | dev << 11 | fn << 8; }

void rebuild_windows(Machine& m);
void write_stats_at_exit();
void restore_terminal();

std::string power_on(MachineConfig cfg) {
    auto m = std::make_unique<Machine>();
    m->cfg = std::move(cfg);
    set_output_port(*m, m->cfg.kbc_output_port);
    m->v86 = m->cfg.v86;
    m->plain_real = !m->v86;
    for (Segment& s : m->seg) s = {0, 0, 0xFFFF};
    m->seg[0] = {PROGRAM_DS, PROGRAM_DS_BASE, 0xFFFF};
    m->count = (int)m->cfg.adapters.size();
    for (int i = 0; i < m->count; ++i) {
        Adapter& a = m->adapters[i];
        a.cfg = m->cfg.adapters[i];
        m->pci_keys[i] = pci_key(a.cfg.bus, a.cfg.device, a.cfg.function);
        a.staged = a.cfg.interface == Interface::window_c0 || a.cfg.interface == Interface::io;
        for (int b = 0; b < 6; ++b) {
            const BarConfig& bc = a.cfg.bars[b];
            a.bar[b] = bc.present ? (bc.base | (bc.io ? 1u : 0u)) : 0;
        }
        if (a.cfg.interface == Interface::parallel) {
            a.par = std::make_unique<ParallelBus>();
            std::string why = a.par->power_on(a.cfg, a.bar, &a.stats, &a.errors);
            if (!why.empty()) {
                unmap(*m);
                return why;
            }
        }
        if (!a.cfg.flash.present) continue;
        SpiChip& c = a.chip;
        c.model = a.cfg.flash.model;
        std::memcpy(c.id, a.cfg.flash.id, sizeof c.id);
        c.id_len = a.cfg.flash.id_len;
        c.stuck_bits = a.cfg.stuck_bits;
        c.erase_fail = a.cfg.erase_fail;
        c.stats = &a.stats;
        c.errors = &a.errors;
        if (a.cfg.flash.start_protected) {
            if (c.model.protection == Protection::sectors)
                c.sector_locked = 0x7FF;
            else
                c.status_high = 0x1C;
        }
        std::string why = map_contents(a.cfg.flash.contents, c.model.size, &c.mem, &c.fd);
        if (!why.empty()) {
            unmap(*m);
            return why;
        }
        a.has_chip = true;
    }
    rebuild_windows(*m);
    if (g_machine) unmap(*g_machine);
    g_machine = std::move(m);
    if (!g_atexit_done) {
        g_atexit_done = true;
        std::atexit(write_stats_at_exit);
    }
    return "";
}

MachineConfig default_config() {
    MachineConfig m;
    AdapterConfig a;
    a.device_id = 0x5D07;
    a.bus = 2;
    for (int b = 0; b < 6; ++b) a.bars[b] = default_bar(0, b);
    a.flash.present = true;
    const uint8_t id[3] = {0xC2, 0x20, 0x14};
    std::memcpy(a.flash.id, id, 3);
    a.flash.id_len = 3;
    a.flash.model = *find_chip_model(id, 3);
    a.flash.contents = "ksflash-sim/adapter0.bin";
    m.adapters.push_back(a);
    return m;
}

std::string default_machine() {
    MachineConfig m = default_config();
    struct stat st;
    const std::string& path = m.adapters[0].flash.contents;
    if (stat(path.c_str(), &st) == 0 && (uint64_t)st.st_size != m.adapters[0].flash.model.size)
        return path + " has " + std::to_string((long long)st.st_size) + " bytes, the chip holds " +
               std::to_string(m.adapters[0].flash.model.size);
    if (stat("ksflash-sim", &st) != 0 && mkdir("ksflash-sim", 0755) != 0) return "ksflash-sim cannot be created";
    return power_on(std::move(m));
}

// A machine of 16 adapters fits in a few KiB.
constexpr off_t MACHINE_FILE_LIMIT = 1 << 20;

void load_lazily() {
    const char* path = std::getenv("KSFLASH_MACHINE");
    std::string why;
    if (!path || !*path) {
        why = default_machine();
        if (why.empty()) return;
        path = "(built-in)";
    } else {
        // A pipe would keep the read waiting, a device could never end it.
        struct stat st {};
        const bool found = stat(path, &st) == 0;
        const bool usable = found && S_ISREG(st.st_mode) && st.st_size <= MACHINE_FILE_LIMIT;
        std::ifstream in;
        std::stringstream body;
        if (usable) in.open(path, std::ios::binary);
        if (in) body << in.rdbuf();
        if (found && !S_ISREG(st.st_mode)) {
            why = "is not a regular file";
        } else if (found && st.st_size > MACHINE_FILE_LIMIT) {
            why = "is larger than 1 MiB";
        } else if (!in.is_open() || !in) {
            why = "cannot be read";
        } else {
            std::string p(path);
            std::string dir = p.find('/') == std::string::npos ? "." : p.substr(0, p.rfind('/'));
            if (dir.empty()) dir = "/";
            MachineConfig cfg;
            why = parse_machine(body.str(), dir, cfg);
            if (why.empty()) why = power_on(std::move(cfg));
            if (why.empty()) return;
        }
    }
    std::fflush(stdout);
    std::fprintf(stderr, "ksflash: machine file %s: %s\n", path, why.c_str());
    std::exit(3);
}

// ---- statistics ----

void write_stats(bool power_cut) {
    const char* path = std::getenv("KSFLASH_SIM_STATS");
    if (!path || !*path || !g_machine) return;
    Machine& m = *g_machine;
    FILE* f = std::fopen(path, "w");
    if (!f) return;
    std::fprintf(f, "{\"virtual_us\": %llu, %s\"adapters\": [", (unsigned long long)(m.now / QUS_PER_US),
                 power_cut ? "\"power_cut\": true, " : "");
    for (int i = 0; i < m.count; ++i) {
        const AdapterStats& s = m.adapters[i].stats;
        std::fprintf(f,
                     "%s{\"spi_commands\": %llu, \"read_commands\": %llu, \"program_commands\": %llu, "
                     "\"bytes_programmed\": %llu, \"sector_erases\": %llu, \"block_erases\": %llu, "
                     "\"chip_erases\": %llu, \"register_reads\": %llu, \"register_writes\": %llu, "
                     "\"protocol_errors\": %llu, \"erase_counts\": {",
                     i ? ", " : "", (unsigned long long)s.spi_commands, (unsigned long long)s.read_commands,
                     (unsigned long long)s.program_commands, (unsigned long long)s.bytes_programmed,
                     (unsigned long long)s.sector_erases, (unsigned long long)s.block_erases,
                     (unsigned long long)s.chip_erases, (unsigned long long)s.register_reads,
                     (unsigned long long)s.register_writes, (unsigned long long)s.protocol_errors);
        bool first = true;
        for (const auto& [addr, n] : s.erase_counts) {
            std::fprintf(f, "%s\"0x%X\": %llu", first ? "" : ", ", (unsigned)addr, (unsigned long long)n);
            first = false;
        }
        std::fprintf(f, "}}");
    }
    std::fprintf(f, "]}\n");
    std::fclose(f);
}

// KSFLASH_SIM_COMMAND_LOG: the controller commands of the run, and the
// command number of every erase, for tools that cut the power at chosen
// places.
void write_command_log() {
    const char* path = std::getenv("KSFLASH_SIM_COMMAND_LOG");
    if (!path || !*path || !g_machine) return;
    FILE* f = std::fopen(path, "w");
    if (!f) return;
    std::fprintf(f, "commands %llu\n", (unsigned long long)g_machine->commands);
    for (const auto& [number, address] : g_machine->erases)
        std::fprintf(f, "erase %llu 0x%X\n", (unsigned long long)number, (unsigned)address);
    std::fclose(f);
}

void write_stats_at_exit() {
    restore_terminal();
    write_stats(false);
    write_command_log();
}

// The power goes: the chips keep what they hold (their contents files are
// their memory), and nothing of the program runs any more, not even its
// exit. What it printed before is on the screen.
[[noreturn, gnu::cold, gnu::noinline]] void cut_power(uint64_t after) {
    restore_terminal();
    write_stats(true);
    write_command_log();
    std::fflush(stdout);
    std::fprintf(stderr, "ksflash: power cut after %llu controller commands\n", (unsigned long long)after);
    std::_Exit(5);
}

inline void count_command(Machine& m) {
    if (m.commands + 1 == m.cfg.power_cut_after) cut_power(m.cfg.power_cut_after);
    ++m.commands;
}

// ---- SPI controller ----

[[gnu::cold, gnu::noinline]] void controller_error(Adapter& a, const char* what, uint32_t value) {
    ++a.stats.protocol_errors;
    if (a.errors.size() < 1000) {
        char text[96];
        std::snprintf(text, sizeof text, "%s 0x%X", what, (unsigned)value);
        a.errors.push_back(text);
    }
}

void start_command(Machine& m, Adapter& a, uint8_t opcode, bool has_address, uint32_t address, int count,
                   bool reading) {
    count_command(m);
    ++a.stats.spi_commands;
    a.busy_until = a.cfg.controller_hang ? NEVER : m.now + CONTROLLER_BUSY_QUS;
    SpiCommand logged{opcode, has_address, address, (uint8_t)count, reading, reading ? 0 : a.data};
    if (count > 4) {
        controller_error(a, "data count beyond the data register", (uint32_t)count);
    } else if (!a.cfg.controller_hang) {
        uint32_t mask = count == 4 ? 0xFFFFFFFFu : (1u << (8 * count)) - 1;
        uint32_t sent = reading ? 0 : a.data & mask;
        uint32_t got = a.has_chip ? a.chip.command(opcode, has_address, address, count, sent, m.now) : 0xFFFFFFFF;
        if (reading) {
            a.data = got & mask;
            logged.data = a.data;
        }
    }
    if (a.log.size() < MAX_LOGGED_COMMANDS) a.log.push_back(logged);
}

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
Target index_target(const Adapter& a, uint32_t index, uint32_t* off) {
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

void indexed_data_write(Machine& m, Adapter& a, uint32_t value) {
    uint32_t off = 0;
    switch (index_target(a, a.index, &off)) {
    case Target::spi: reg_write(m, a, off, value); return;
    case Target::cpu_access: ++a.stats.register_writes; a.cpu_access = value; return;
    case Target::nothing: return;
    }
}

inline bool memory_register(const Adapter& a, uint32_t phys, uint32_t* off) {
    *off = phys - a.window;
    return a.has_window && *off < 0x0C && *off % 4 == 0;
}

// ---- memory ----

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

[[gnu::cold, gnu::noinline]] void log_access_now(bool write, bool io, int width, uint32_t address, uint32_t value) {
    g_access_log->push_back({write, io, (uint8_t)width, address, value});
}

inline void log_access(bool write, bool io, int width, uint32_t address, uint32_t value) {
    if (g_access_log) [[unlikely]]
        log_access_now(write, io, width, address, value);
}

inline void note_hot(Machine& m, const Window& w, Adapter& a) {
    if (m.windows_disjoint && g_access_log == nullptr && a.index_reg - w.base < w.size &&
        a.data_reg - w.base < w.size)
        m.hot = &a;
}

inline uint32_t window_read(Machine& m, const Window& w, uint32_t phys, int width) {
    Adapter& a = *w.adapter;
    uint32_t v;
    uint32_t off;
    if (width == 4 && a.has_index && phys == a.index_reg)
        v = a.index;
    else if (width == 4 && a.has_index && phys == a.data_reg) {
        note_hot(m, w, a);
        v = indexed_data_read(m, a);
    }
    else if (width == 4 && memory_register(a, phys, &off))
        v = reg_read(m, a, off);
    else if (a.par && a.par->read(phys, width, m.now, &v)) {
    } else
        v = ram_read(m, phys, width);
    log_access(false, false, width, phys, v);
    return v;
}

inline void window_write(Machine& m, const Window& w, uint32_t phys, int width, uint32_t v) {
    Adapter& a = *w.adapter;
    uint32_t off;
    log_access(true, false, width, phys, v);
    if (width == 4 && a.has_index && phys == a.index_reg) {
        note_hot(m, w, a);
        a.index = v;
    } else if (width == 4 && a.has_index && phys == a.data_reg)
        indexed_data_write(m, a, v);
    else if (width == 4 && memory_register(a, phys, &off))
        reg_write(m, a, off, v);
    else if (a.par && a.par->write(phys, width, v, m.now)) {
    } else
        ram_write(m, phys, width, v);
}

// The window that holds phys, the first in BAR order. Drivers stay on one
// register window for long runs, so the last hit is tried first; that is the
// same answer only while no two windows overlap.
inline const Window* mem_window(Machine& m, uint32_t phys) {
    if (m.last_window && phys - m.last_window->base < m.last_window->size) return m.last_window;
    for (int i = 0; i < m.mem_window_count; ++i) {
        const Window& w = m.mem_windows[i];
        if (phys - w.base >= w.size) continue;
        if (m.windows_disjoint) m.last_window = &w;
        return &w;
    }
    return nullptr;
}

uint32_t phys_read(Machine& m, uint32_t phys, int width) {
    if (const Window* w = mem_window(m, phys)) return window_read(m, *w, phys, width);
    return ram_read(m, phys, width);
}

void phys_write(Machine& m, uint32_t phys, int width, uint32_t v) {
    if (const Window* w = mem_window(m, phys)) return window_write(m, *w, phys, width, v);
    ram_write(m, phys, width, v);
}

inline uint32_t physical(Machine& m, int seg, uint32_t offset, int width) {
    const Segment& s = m.seg[seg & 3];
    uint32_t linear = s.base + offset;
    if ((uint64_t)offset + (uint64_t)width - 1 > s.limit) fault("segment limit exceeded", linear);
    linear &= m.a20_mask;
    m.now += 1;
    return linear;
}

void rebuild_windows(Machine& m) {
    m.mem_window_count = m.io_window_count = 0;
    m.last_window = nullptr;
    m.hot = nullptr;
    for (int i = 0; i < m.count; ++i) {
        Adapter& a = m.adapters[i];
        a.has_index = a.cfg.interface == Interface::indexed;
        a.index_reg = (a.bar[5] & ~0xFu) + 0xA8;
        a.data_reg = (a.bar[5] & ~0xFu) + 0xAC;
        a.has_window = a.cfg.interface == Interface::window_c0 || a.cfg.interface == Interface::window_64k;
        a.window = a.cfg.interface == Interface::window_c0 ? (a.bar[5] & ~0xFu) + 0xC0 : (a.bar[0] & ~0xFu) + 0x10000;
        for (int b = 0; b < 6; ++b) {
            const BarConfig& bc = a.cfg.bars[b];
            if (!bc.present) continue;
            uint32_t base = a.bar[b] & (bc.io ? ~0x3u : ~0xFu);
            if (bc.io)
                m.io_windows[m.io_window_count++] = {base & 0xFFFF, bc.size, &a};
            else
                m.mem_windows[m.mem_window_count++] = {base, bc.size, &a};
        }
    }
    m.io_low = 0x10000;
    m.io_high = 0;
    for (int i = 0; i < m.io_window_count; ++i) {
        const Window& w = m.io_windows[i];
        if (w.base < m.io_low) m.io_low = w.base;
        if ((uint64_t)w.base + w.size > m.io_high) m.io_high = (uint32_t)std::min<uint64_t>((uint64_t)w.base + w.size, 0x10000);
    }
    m.windows_disjoint = true;
    for (int i = 0; i < m.mem_window_count; ++i)
        for (int j = i + 1; j < m.mem_window_count; ++j) {
            const Window& x = m.mem_windows[i];
            const Window& y = m.mem_windows[j];
            if ((uint64_t)x.base < (uint64_t)y.base + y.size && (uint64_t)y.base < (uint64_t)x.base + x.size)
                m.windows_disjoint = false;
        }
}

// ---- PCI configuration space ----

Adapter* pci_function(Machine& m, unsigned bus, unsigned dev, unsigned fn) {
    const uint32_t key = pci_key(bus, dev, fn);
    for (int i = 0; i < m.count; ++i)
        if (m.pci_keys[i] == key) return &m.adapters[i];
    return nullptr;
}

[[gnu::noinline]] uint32_t config_read(Adapter* a, unsigned reg) {
    if (!a) return 0xFFFFFFFF;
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
        a->bar[b] = (value & ~(bc.size - 1) & (bc.io ? ~0x3u : ~0xFu)) | (bc.io ? 1u : 0u);
        rebuild_windows(m);
    }
}

// Read-modify-write of a part of a configuration dword.
void config_write_part(Machine& m, Adapter* a, unsigned reg, int width, uint32_t value) {
    unsigned shift = (reg & 3) * 8;
    uint32_t mask = (width == 4 ? 0xFFFFFFFFu : ((1u << (8 * width)) - 1)) << shift;
    uint32_t old = config_read(a, reg);
    config_write(m, a, reg, (old & ~mask) | ((value << shift) & mask));
}

Adapter* cf8_target(Machine& m, unsigned* reg) {
    uint32_t addr = m.cf8;
    if (!(addr & 0x80000000u)) return nullptr;
    *reg = addr & 0xFC;
    return pci_function(m, (addr >> 16) & 0xFF, (addr >> 11) & 0x1F, (addr >> 8) & 7);
}

// ---- ports ----

uint16_t timer_count(const Machine& m) {
    // 1.193182 MHz against quarter microseconds, split so nothing overflows
    uint64_t ticks = m.now / 4000000u * 1193182u + m.now % 4000000u * 1193182u / 4000000u;
    // Mode 3, as every PC BIOS leaves channel 0 (reload 65536): the count
    // falls by 2 per input clock, twice per period. Mode 2 falls by 1.
    return (uint16_t)(0u - ticks * m.cfg.timer_step);
}

uint8_t kbc_status(Machine& m) {
    uint8_t s = 0x14 | (m.last_was_command ? 0x08 : 0) | (m.ibf ? 0x02 : 0) | (m.obf ? 0x01 : 0);
    m.ibf = false;  // the controller takes the byte while the driver looks
    return s;
}

void kbc_command(Machine& m, uint8_t cmd) {
    m.ibf = true;
    m.last_was_command = true;
    m.pending = 0;
    switch (cmd) {
    case 0xAD: m.command_byte |= 0x10; break;
    case 0xAE: m.command_byte &= (uint8_t)~0x10; break;
    case 0x20: m.out_buf = m.command_byte, m.obf = true; break;
    case 0xD0: m.out_buf = m.out_port, m.obf = true; break;
    case 0x60:
    case 0xD1: m.pending = cmd; break;
    case 0xDD: set_output_port(m, m.out_port & (uint8_t)~0x02); break;
    case 0xDF: set_output_port(m, m.out_port | 0x02); break;
    default: break;
    }
}

void kbc_data(Machine& m, uint8_t v) {
    m.ibf = true;
    m.last_was_command = false;
    if (m.pending == 0xD1) set_output_port(m, v);
    if (m.pending == 0x60) m.command_byte = v;
    m.pending = 0;
}

uint8_t timer_read(Machine& m) {
    uint16_t v = m.latched ? m.latch : timer_count(m);
    uint8_t byte = m.high_next ? (uint8_t)(v >> 8) : (uint8_t)v;
    if (m.high_next) m.latched = false;
    m.high_next = !m.high_next;
    return byte;
}

void timer_control(Machine& m, uint8_t v) {
    if ((v & 0xC0) != 0) return;  // other channels are not wired
    if ((v & 0x30) == 0) {
        if (!m.latched) m.latch = timer_count(m), m.latched = true;
    }
    m.high_next = false;
}

Window* io_window(Machine& m, uint16_t port) {
    if (port < m.io_low || port >= m.io_high) return nullptr;
    for (int i = 0; i < m.io_window_count; ++i)
        if ((uint32_t)(port - m.io_windows[i].base) < m.io_windows[i].size) return &m.io_windows[i];
    return nullptr;
}

// Configuration data and the I/O windows, out of line: the busy waits' timer
// and delay-port accesses never reach them.
[[gnu::noinline]] uint32_t port_read_decoded(Machine& m, uint16_t port, int width) {
    uint32_t ones = width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
    if (port >= 0xCFC && port <= 0xCFF) {
        unsigned reg;
        Adapter* a = cf8_target(m, &reg);
        if (!(m.cf8 & 0x80000000u)) return ones;
        return (config_read(a, reg) >> ((port & 3) * 8)) & ones;
    }
    if (Window* w = io_window(m, port)) {
        Adapter& a = *w->adapter;
        uint32_t v;
        uint32_t off = (uint32_t)(port - w->base) - 0x10;
        if (width == 4 && a.cfg.interface == Interface::io && (a.cfg.bars[2].io) && w->base == (a.bar[2] & 0xFFFC) &&
            off < 0x0C && off % 4 == 0)
            v = reg_read(m, a, off);
        else {
            v = 0;
            for (int i = 0; i < width; ++i) v |= (uint32_t)m.io_store[(uint16_t)(port + i)] << (8 * i);
        }
        log_access(false, true, width, port, v);
        return v;
    }
    return ones;
}

inline bool port_decoded(const Machine& m, uint16_t port) {
    return (port >= 0xCFC && port <= 0xCFF) || (port >= m.io_low && port < m.io_high);
}

// Everything but the timer's count, out of line: the busy waits' timer and
// delay-port accesses stay small enough to fold into the program's loops.
[[gnu::noinline]] uint32_t port_read_other(Machine& m, uint16_t port, int width) {
    uint32_t ones = width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
    switch (port) {
    case 0x60: m.obf = false; return m.out_buf;
    case 0x64: return kbc_status(m);
    case 0xCF8: return width == 4 ? m.cf8 : ones;
    default: break;
    }
    return port_decoded(m, port) ? port_read_decoded(m, port, width) : ones;
}

// A whole configuration dword: what a bus scan reads from every function,
// nearly all of them absent.
inline uint32_t config_dword(Machine& m) {
    unsigned reg;
    Adapter* a = cf8_target(m, &reg);
    return a != nullptr ? config_read(a, reg) : 0xFFFFFFFFu;
}

inline uint32_t port_read(uint16_t port, int width) {
    Machine& m = M();
    m.now += QUS_PER_US;
    if (port == 0x40) return timer_read(m);
    if (port == 0xCFC && width == 4) return config_dword(m);
    return port_read_other(m, port, width);
}

[[gnu::noinline]] void port_write_decoded(Machine& m, uint16_t port, int width, uint32_t value) {
    if (port >= 0xCFC && port <= 0xCFF) {
        unsigned reg;
        Adapter* a = cf8_target(m, &reg);
        config_write_part(m, a, reg | (port & 3), width, value);
        return;
    }
    if (Window* w = io_window(m, port)) {
        Adapter& a = *w->adapter;
        uint32_t off = (uint32_t)(port - w->base) - 0x10;
        log_access(true, true, width, port, value);
        if (width == 4 && a.cfg.interface == Interface::io && w->base == (a.bar[2] & 0xFFFC) && off < 0x0C &&
            off % 4 == 0)
            reg_write(m, a, off, value);
        else
            for (int i = 0; i < width; ++i) m.io_store[(uint16_t)(port + i)] = (uint8_t)(value >> (8 * i));
    }
}

[[gnu::noinline]] void port_write_other(Machine& m, uint16_t port, int width, uint32_t value) {
    switch (port) {
    case 0x60: kbc_data(m, (uint8_t)value); return;
    case 0x64: kbc_command(m, (uint8_t)value); return;
    case 0xCF8:
        if (width == 4) m.cf8 = value;
        return;
    default: break;
    }
    port_write_decoded(m, port, width, value);
}

inline bool port_special(uint16_t port) { return port == 0x60 || port == 0x64 || port == 0xCF8; }

inline void port_write(uint16_t port, int width, uint32_t value) {
    Machine& m = M();
    m.now += QUS_PER_US;
    if (port == 0x43) return timer_control(m, (uint8_t)value);
    if (port == 0xCF8 && width == 4) {
        m.cf8 = value;
        return;
    }
    if (port_special(port) || port_decoded(m, port)) port_write_other(m, port, width, value);
}

// ---- keys ----

bool g_terminal_raw = false;
struct termios g_saved_terminal;

void restore_terminal() {
    if (g_terminal_raw) {
        tcsetattr(0, TCSANOW, &g_saved_terminal);
        g_terminal_raw = false;
    }
}

Adapter* adapter_at(int n) {
    Machine& m = M();
    return n >= 0 && n < m.count ? &m.adapters[n] : nullptr;
}

}  // namespace

// ---- processor-side interface ----

uint8_t port_in8(uint16_t port) { return (uint8_t)port_read(port, 1); }
uint16_t port_in16(uint16_t port) { return (uint16_t)port_read(port, 2); }
uint32_t port_in32(uint16_t port) { return port_read(port, 4); }
void port_out8(uint16_t port, uint8_t value) { port_write(port, 1, value); }
void port_out16(uint16_t port, uint16_t value) { port_write(port, 2, value); }
void port_out32(uint16_t port, uint32_t value) { port_write(port, 4, value); }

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

void int1a(BiosRegs* r) {
    Machine& m = M();
    m.now += 2 * QUS_PER_US;
    uint8_t bus = (uint8_t)(r->bx >> 8), devfn = (uint8_t)r->bx;
    Adapter* a = pci_function(m, bus, devfn >> 3, devfn & 7);
    auto ok = [&] {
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

int read_key() {
    if (g_keys_fed) return g_key_pos < g_keys.size() ? (unsigned char)g_keys[g_key_pos++] : -1;
    std::fflush(stdout);
    bool tty = isatty(0);
    if (tty && tcgetattr(0, &g_saved_terminal) == 0) {
        struct termios raw = g_saved_terminal;
        raw.c_lflag &= (tcflag_t) ~(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        g_terminal_raw = true;
        if (!g_atexit_done) {
            g_atexit_done = true;
            std::atexit(write_stats_at_exit);
        }
        tcsetattr(0, TCSANOW, &raw);
    }
    unsigned char c;
    ssize_t n = read(0, &c, 1);
    restore_terminal();
    return n == 1 ? c : -1;
}

// ---- test-facing control ----

std::string use_machine_json(const std::string& json, const std::string& base_dir) {
    MachineConfig cfg;
    std::string why = parse_machine(json, base_dir, cfg);
    if (why.empty()) why = power_on(std::move(cfg));
    return why;
}

void use_default_machine() {
    std::string why = default_machine();
    if (!why.empty()) {
        std::fprintf(stderr, "ksflash: machine file (built-in): %s\n", why.c_str());
        std::exit(3);
    }
}

void reset() {
    if (g_machine) unmap(*g_machine);
    g_machine.reset();
}

uint64_t virtual_us() { return M().now / QUS_PER_US; }
void advance_us(uint64_t us) { M().now += us * QUS_PER_US; }

const AdapterStats& stats(int adapter) {
    Adapter* a = adapter_at(adapter);
    return a ? a->stats : kNoStats;
}

std::span<uint8_t> flash_contents(int adapter) {
    Adapter* a = adapter_at(adapter);
    if (!a || !a->has_chip) return {};
    return {a->chip.mem, a->chip.model.size};
}

uint8_t flash_status(int adapter) {
    Adapter* a = adapter_at(adapter);
    return a && a->has_chip ? a->chip.status(M().now) : 0xFF;
}

ParallelBus* parallel_bus(int adapter) {
    Adapter* a = adapter_at(adapter);
    return a ? a->par.get() : nullptr;
}

void controller_command() { count_command(M()); }

void note_erase(uint32_t address) {
    static const bool logged = std::getenv("KSFLASH_SIM_COMMAND_LOG") != nullptr;
    if (logged) M().erases.emplace_back(M().commands, address);
}

const std::vector<SpiCommand>& spi_log(int adapter) {
    Adapter* a = adapter_at(adapter);
    return a ? a->log : kNoCommands;
}

const std::vector<std::string>& protocol_error_log(int adapter) {
    Adapter* a = adapter_at(adapter);
    return a ? a->errors : kNoErrors;
}

void set_access_log(std::vector<RegAccess>* log) {
    g_access_log = log;
    if (g_machine && log) g_machine->hot = nullptr;  // the direct path would bypass the log
}

void clear_logs() {
    if (g_access_log) g_access_log->clear();
    if (!g_machine) return;
    for (int i = 0; i < g_machine->count; ++i) {
        g_machine->adapters[i].log.clear();
        g_machine->adapters[i].errors.clear();
    }
}

bool a20_open() { return M().out_port & 0x02; }
uint8_t kbc_output_port() { return M().out_port; }
bool interrupts_enabled() { return M().interrupts; }

bool protection_bits_set(int adapter, uint32_t address) {
    Adapter* a = adapter_at(adapter);
    return a && a->has_chip && a->chip.is_protected(address);
}

void feed_keys(const std::string& keys) {
    g_keys_fed = true;
    g_keys = keys;
    g_key_pos = 0;
}

}  // namespace sim
