// The emulated PC as a whole: power-on from a machine description, the
// default machine, the statistics and command log written at exit, the
// power cut, the console keys, and the test-facing control. The devices
// live in files of their own (kbc, timer, pci, memory, ports,
// adapter_windows, spi_controller, spi_chip, parallel).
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

#include "sim/machine_state.h"
#include "sim/sim.h"

namespace sim {

// The one running machine, null until a power-on succeeds and again after reset(). References and
// pointers that the test-facing functions hand out point into it, so they end with the next
// successful power-on or reset().
std::unique_ptr<Machine> g_machine;
// Borrowed from whoever called set_access_log(), which must keep the vector alive until another
// pointer or null is set.
std::vector<RegAccess>* g_access_log = nullptr;

namespace {

// Once feed_keys() sets this, nothing clears it: read_key() then answers from g_keys alone and no
// longer reads standard input.
bool g_keys_fed = false;
std::string g_keys;
size_t g_key_pos = 0;
bool g_atexit_done = false;
void (*g_end_hook)(int status, const char* line) = nullptr;
// Empty results returned by reference for adapter numbers out of range; they need static lifetime
// because callers keep the reference.
const std::vector<SpiCommand> kNoCommands;
const std::vector<std::string> kNoErrors;
const AdapterStats kNoStats{};

}  // namespace

void on_end(void (*hook)(int status, const char* line)) { g_end_hook = hook; }

namespace {

// The line on standard error, after the program's end hook has seen it.
void say_end(int status, const std::string& line) {
    void (*hook)(int, const char*) = g_end_hook;
    // Cleared before the call, so a hook that itself ends in fault() is not entered a second time.
    g_end_hook = nullptr;
    if (hook) hook(status, line.c_str());
    // Standard output goes first, so that the closing line follows everything the program printed
    // before it.
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

// Leaves through std::exit, so the exit handler still restores the terminal and writes the
// statistics and command log; cut_power() has to do that by hand.
[[noreturn]] void fault(const char* what, uint32_t value) {
    char at[16];
    std::snprintf(at, sizeof at, "0x%08X", (unsigned)value);
    say_end(6, std::string("ksflash: emulated PC: ") + what + " at " + at);
    std::exit(6);  // the status dospc gives a processor exception
}

namespace {

// ---- power-on and power-off ----

void unmap(Machine& m) {
    for (int i = 0; i < m.count; ++i) {
        SpiChip& c = m.adapters[i].chip;
        unmap_contents(&c.mem, &c.fd, c.model.size);
        if (m.adapters[i].par) m.adapters[i].par->power_off();
    }
}

void write_stats_at_exit();
void restore_terminal();

// Builds the new machine completely aside and installs it only at the end. On failure it releases
// what was mapped so far and returns the reason, and the machine that ran before stays in place
// untouched.
std::string power_on(MachineConfig cfg) {
    auto m = std::make_unique<Machine>();
    m->cfg = std::move(cfg);
    // With the default 0xDD bit 1 is clear, so A20 starts closed: the mask drops address bit 20
    // and 0x100000 lands on 0x000000.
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
        a.hung = a.cfg.controller_hang;
        for (int b = 0; b < 6; ++b) {
            const BarConfig& bc = a.cfg.bars[b];
            // Bit 0 marks an I/O BAR, as in PCI configuration space: an I/O base of 0xE000 is held
            // as 0xE001, a memory base unchanged. An absent BAR holds 0.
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
        // Without a flash chip has_chip stays false, and the test-facing lookups answer with an
        // empty span, 0xFF or false.
        if (!a.cfg.flash.present) continue;
        SpiChip& c = a.chip;
        const FlashConfig& f = a.cfg.flash;
        c.model = f.model;
        // Copied once at power-on: either the datasheet maximum for every operation or the typical
        // times, never a mix.
        c.times = m->cfg.chip_timing_max ? f.model.max : f.model.typ;
        std::memcpy(c.id, f.id, sizeof c.id);
        c.id_len = f.id_len;
        c.stuck_bits = a.cfg.stuck_bits;
        c.erase_fail = a.cfg.erase_fail;
        c.protection_stuck = a.cfg.protection_stuck;
        // The chip reports into its adapter's own counters and error list. These pointers stay
        // valid when the machine is installed below, because moving the unique_ptr does not move
        // the Machine.
        c.stats = &a.stats;
        c.errors = &a.errors;
        // as_the_part takes the model's own power-up state; otherwise the comparison gives true
        // for all and false for none.
        c.power_on(f.start_protected == FlashConfig::Start::as_the_part ? f.model.powers_up_protected
                                                                        : f.start_protected == FlashConfig::Start::all);
        std::string why = map_contents(a.cfg.flash.contents, c.model.size, &c.mem, &c.fd);
        if (!why.empty()) {
            unmap(*m);
            return why;
        }
        // Set only after the mapping succeeded, since flash_contents() hands out mem on the
        // strength of this flag.
        a.has_chip = true;
    }
    rebuild_windows(*m);
    // The old machine is released only now that nothing can fail any more. Until here both may
    // have the same contents file mapped.
    if (g_machine) unmap(*g_machine);
    g_machine = std::move(m);
    // The flag is shared with read_key(), so the handler is registered once however many machines
    // are powered on. Exit handlers run in reverse order of registration, so it still finds
    // g_machine before that is destroyed.
    if (!g_atexit_done) {
        g_atexit_done = true;
        std::atexit(write_stats_at_exit);
    }
    return "";
}

MachineConfig default_config() {
    MachineConfig m;
    m.folder = "ksflash-sim/";
    AdapterConfig a;
    a.device_id = 0x5D07;
    a.bus = 2;
    for (int b = 0; b < 6; ++b) a.bars[b] = default_bar(0, b);
    a.flash.present = true;
    const uint8_t id[3] = {0xC2, 0x20, 0x14};
    std::memcpy(a.flash.id, id, 3);
    a.flash.id_len = 3;
    // The result is dereferenced unchecked: the catalog must keep a part for this identifier.
    a.flash.model = *find_chip_model(id, 3);
    a.flash.contents = "ksflash-sim/adapter0.bin";
    m.adapters.push_back(a);
    return m;
}

std::string default_machine() {
    MachineConfig m = default_config();
    struct stat st;
    const std::string& path = m.adapters[0].flash.contents;
    // A contents file of the wrong length is refused before anything is created. A missing file
    // passes, because mapping creates it erased.
    if (stat(path.c_str(), &st) == 0 && (uint64_t)st.st_size != m.adapters[0].flash.model.size)
        return path + " has " + std::to_string((long long)st.st_size) + " bytes, the chip holds " +
               std::to_string(m.adapters[0].flash.model.size);
    // The folder must exist before power_on(), which creates the contents file inside it.
    if (stat("ksflash-sim", &st) != 0 && mkdir("ksflash-sim", 0755) != 0) return "ksflash-sim cannot be created";
    return power_on(std::move(m));
}

}  // namespace

// A machine of 16 adapters fits in a few KiB.
constexpr off_t MACHINE_FILE_LIMIT = 1 << 20;

// Returns only with a machine running; every failure ends the process with status 3. An unset or
// empty KSFLASH_MACHINE selects the built-in machine.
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
        // The limit is inclusive: a file of 1048576 bytes is read, one byte more is refused. When
        // this is false the stream is never opened, and the checks below pick the message.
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
            // Relative contents paths need the machine file's folder: "m.json" gives ".",
            // "pc/m.json" gives "pc", and "/m.json" gives an empty string that becomes "/".
            std::string dir = p.find('/') == std::string::npos ? "." : p.substr(0, p.rfind('/'));
            if (dir.empty()) dir = "/";
            MachineConfig cfg;
            why = parse_machine(body.str(), dir, cfg);
            if (why.empty()) why = power_on(std::move(cfg));
            if (why.empty()) return;
        }
    }
    say_end(3, std::string("ksflash: machine file ") + path + ": " + why);
    std::exit(3);
}

namespace {

// ---- statistics ----

void write_stats(bool power_cut) {
    const char* path = std::getenv("KSFLASH_SIM_STATS");
    if (!path || !*path || !g_machine) return;
    Machine& m = *g_machine;
    FILE* f = std::fopen(path, "w");
    if (!f) return;
    const TimeSplit t = time_split();
    std::fprintf(f,
                 "{\"virtual_us\": %llu, \"time_us\": {\"chip_busy\": %llu, \"controller\": %llu, "
                 "\"poll_pauses\": %llu, \"other\": %llu, \"registers\": %llu}, %s\"adapters\": [",
                 (unsigned long long)(m.now / QUS_PER_US), (unsigned long long)t.chip_busy,
                 (unsigned long long)t.controller, (unsigned long long)t.poll_pauses, (unsigned long long)t.other,
                 (unsigned long long)t.registers, power_cut ? "\"power_cut\": true, " : "");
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
    // The first line is the total; each erase then follows with its command number, such as "erase
    // 5 0x1000" for one begun by the fifth command.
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

// ---- keys ----

bool g_terminal_raw = false;
// Holds valid settings only while g_terminal_raw is true.
struct termios g_saved_terminal;

// Safe to repeat: the flag makes a second call do nothing, so read_key(), the exit handler and
// cut_power() can each call it.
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

void (*g_power_cut_hook)() = nullptr;

}  // namespace

void on_power_cut(void (*hook)()) { g_power_cut_hook = hook; }

// The power goes: the chips keep what they hold (their contents files are
// their memory), and nothing of the program runs any more, not even its
// exit. What it printed before is on the screen.
void cut_power(uint64_t after) {
    // std::_Exit below skips the exit handlers, so their work is done here first. The files are
    // complete before either hook runs, and say_end() flushes standard output, which _Exit need
    // not do.
    restore_terminal();
    write_stats(true);
    write_command_log();
    say_end(5, "ksflash: power cut after " + std::to_string(after) + " controller commands");
    if (g_power_cut_hook != nullptr) g_power_cut_hook();
    std::_Exit(5);
}

// Returns one byte as 0 to 255, or -1 at end of input, on a read error or when the fed keys are
// used up. The cast keeps a byte such as 0xE4 at 228 instead of a negative number.
int read_key() {
    if (g_keys_fed) return g_key_pos < g_keys.size() ? (unsigned char)g_keys[g_key_pos++] : -1;
    // A prompt without a newline must be visible before the read blocks.
    std::fflush(stdout);
    bool tty = isatty(0);
    if (tty && tcgetattr(0, &g_saved_terminal) == 0) {
        struct termios raw = g_saved_terminal;
        // Without line mode a key arrives without Enter, and without echo it is not printed. VMIN
        // 1 and VTIME 0 make the read wait for one byte with no time limit.
        raw.c_lflag &= (tcflag_t) ~(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        g_terminal_raw = true;
        // No machine may have been powered on yet; the handler must be in place before the
        // terminal changes, so that an exit during the wait restores it.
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
        say_end(3, "ksflash: machine file (built-in): " + why);
        std::exit(3);
    }
}

// Chip contents survive in their files; counters, logs and virtual time go with the machine. Fed
// keys and the access log pointer are not part of it and stay.
void reset() {
    if (g_machine) unmap(*g_machine);
    g_machine.reset();
}

// Before the first access no machine is there: the current folder.
const char* machine_folder() { return g_machine ? g_machine->cfg.folder.c_str() : ""; }

uint64_t virtual_us() { return M().now / QUS_PER_US; }
void advance_us(uint64_t us) { count_port(M(), false, us * QUS_PER_US); }

TimeSplit time_split() {
    const Machine& m = M();
    // Busy time past now has not passed yet (all of it, for a busy time that
    // never ends: the sums wrap and come back).
    auto passed = [&](uint64_t total, uint64_t end) { return end > m.now ? total - (end - m.now) : total; };
    TimeSplit t{};
    // The totals are booked in advance up to the end of the operation. With 400 units booked, an
    // end at 1100 and now at 1000, 300 have passed, which gives 75 microseconds.
    t.chip_busy = passed(m.chip_qus, m.chip_until) / QUS_PER_US;
    t.controller = passed(m.controller_qus, m.controller_until) / QUS_PER_US;
    t.poll_pauses = m.pause_qus / QUS_PER_US;
    t.other = m.other_qus / QUS_PER_US;
    // Taken as the remainder, so the five parts add up to virtual_us(); what the other four lose
    // to rounding down is counted here.
    t.registers = m.now / QUS_PER_US - t.chip_busy - t.controller - t.poll_pauses - t.other;
    return t;
}

const AdapterStats& stats(int adapter) {
    Adapter* a = adapter_at(adapter);
    return a ? a->stats : kNoStats;
}

// The span is the chip's live memory: a write through it reaches the contents file without any
// chip command, protection check or statistics. It covers the SPI chip only.
std::span<uint8_t> flash_contents(int adapter) {
    Adapter* a = adapter_at(adapter);
    if (!a || !a->has_chip) return {};
    return {a->chip.mem, a->chip.model.size};
}

uint8_t flash_status(int adapter) {
    Adapter* a = adapter_at(adapter);
    return a && a->has_chip ? a->chip.status(M().now) : 0xFF;
}

// Null unless the adapter has the parallel interface; the machine keeps ownership.
ParallelBus* parallel_bus(int adapter) {
    Adapter* a = adapter_at(adapter);
    return a ? a->par.get() : nullptr;
}

void controller_command() { count_command(M()); }

void note_chip_busy(uint64_t from, uint64_t until) {
    Machine& m = M();
    add_busy(from, until, m.chip_until, m.chip_qus);
}

void note_erase(uint32_t address) {
    // Read once, at the first erase, so setting the variable later has no effect on what is
    // collected. The command must already be counted when the erase is noted, or the number would
    // be one too low.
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

// Empties the logs but leaves the statistics counters as they are. The access log is cleared even
// when no machine exists.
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

// Replaces keys not yet read instead of adding to them; an empty string makes read_key() return -1
// at once.
void feed_keys(const std::string& keys) {
    g_keys_fed = true;
    g_keys = keys;
    g_key_pos = 0;
}

}  // namespace sim
