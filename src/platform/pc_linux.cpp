// Binds the seam to a running Linux: the kernel's view of the PCI bus.
//
// Configuration space is read from the functions' config files in sysfs, in
// every PCI domain, whether the program asks through mechanism #1 or the
// BIOS services; nothing is ever written to it. Flat memory and ports reach
// only the BARs of the adapters that discovery claimed, as the kernel
// assigned them: each memory BAR mapped once from its resourceN file, each
// I/O BAR granted with ioperm. A claimed adapter is first made usable by the
// kernel's own means (its enable and power/control files), and what that
// changed is put back at exit. The timer's count comes from the monotonic
// clock. The kernel owns the processor: there is no real mode to leave, no
// A20 gate to open and no interrupt flag a process may clear. The seam's
// ports, memory and processor calls are platform/hosted.cpp's, on top of
// the hosted_* functions here.
#include "platform/pc_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/io.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/globals.h"
#include "base/output.h"
#include "platform/claimed.h"
#include "platform/driver_question.h"
#include "platform/flat.h"
#include "platform/hosted.h"
#include "platform/own_file.h"
#include "platform/pc.h"
#include "platform/pci.h"

const char g_PcKind[] = "linux";

namespace {

// Large servers list a few hundred functions; more are said and not seen.
constexpr int MAX_FUNCTIONS = 1024;
constexpr int MAX_DOMAINS = 64;
constexpr size_t PATH_SIZE = 320;

// The kernel's resource flags, as the resource file shows them.
constexpr unsigned long long RESOURCE_IO = 0x100, RESOURCE_MEM = 0x200, RESOURCE_MEM_64 = 0x100000,
                             RESOURCE_DISABLED = 0x10000000, RESOURCE_UNSET = 0x20000000;

constexpr uint16_t COMMAND_IO = 0x1, COMMAND_MEMORY = 0x2;

struct Bar {
    uint64_t start = 0;  // the kernel's resource
    uint64_t size = 0;   // 0: not implemented
    bool io = false;
    bool wide = false;   // a 64-bit memory BAR: the next register holds its upper half
    uint32_t seen = 0;   // where the program sees it: the register's address, or an alias below 4 GiB
    const char* unusable = nullptr;  // why the program may not reach it, or null
    uint64_t held = 0;               // the register's address, where it is not the kernel's
    volatile uint8_t* map = nullptr;
    bool granted = false;  // ports given by ioperm
};

struct Function {
    uint32_t domain;
    uint16_t locator;  // bus << 8 | devfn
    char name[16];     // as sysfs names it: 0000:02:00.0
    Bar bars[6];
    int config = -1;
    bool looked_at = false;  // BARs checked and the copy of their registers made
    uint32_t shadow[6];      // what the BAR registers answer; see bar_write
    bool claimed = false;
    bool enabled = false;    // "1" written to its enable file, put back at exit
    char power[16] = "";     // power/control before "on" was written; empty when untouched
};

const char* s_Sysfs = "/sys";
bool s_Started = false;
Function s_Functions[MAX_FUNCTIONS];
int s_Count = 0;
uint32_t s_Domains[MAX_DOMAINS];
int s_DomainCount = 0;
int s_Selected = 0;  // index into s_Domains
uint32_t s_NextAlias = 0x80000000u;

const char* location_of(const Function& f) {
    static char text[PCI_LOCATION_SIZE];
    return pci_location_text(text, f.domain, static_cast<uint8_t>(f.locator >> 8), static_cast<uint8_t>(f.locator));
}

void path_of(char (&path)[PATH_SIZE], const Function& f, const char* file) {
    snprintf(path, sizeof path, "%s/bus/pci/devices/%s/%s", s_Sysfs, f.name, file);
}

bool read_text(const char* path, char* text, size_t size) {
    FILE* file = fopen(path, "r");
    if (file == nullptr) return false;
    const bool got = fgets(text, static_cast<int>(size), file) != nullptr;
    fclose(file);
    if (got) text[strcspn(text, "\n")] = '\0';
    return got;
}

// 0, or the error of the write.
int write_text(const char* path, const char* text) {
    const int fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);  // as a shell's "echo on >" does
    if (fd < 0) return errno;
    const size_t length = strlen(text);
    const int error = write(fd, text, length) == static_cast<ssize_t>(length) ? 0 : errno;
    close(fd);
    return error;
}

// The kernel's lockdown mode ("integrity", "confidentiality"), "" when it
// is not locked down, or null when it does not say (no securityfs).
const char* lockdown_mode() {
    static char mode[64];
    char path[PATH_SIZE], text[128];
    snprintf(path, sizeof path, "%s/kernel/security/lockdown", s_Sysfs);
    mode[0] = '\0';
    if (!read_text(path, text, sizeof text)) return nullptr;
    const char* open = strchr(text, '[');
    const char* close = open != nullptr ? strchr(open, ']') : nullptr;
    if (close == nullptr || close - open - 1 >= static_cast<long>(sizeof mode)) return mode;
    memcpy(mode, open + 1, static_cast<size_t>(close - open - 1));
    mode[close - open - 1] = '\0';
    if (strcmp(mode, "none") == 0) mode[0] = '\0';
    return mode;
}

// The marks that container managers leave for the programs inside.
bool in_container() {
    const char* container = getenv("container");
    return (container != nullptr && container[0] != '\0') || access("/.dockerenv", F_OK) == 0 ||
           access("/run/.containerenv", F_OK) == 0;
}

// The access to path (what: "open", "map", "grant the ports of") failed
// with errno: the one line that says why, and the end of the run.
[[noreturn]] void refused_access(const char* what, const char* path) {
    const int error = errno;
    const char* line = pc_linux_refusal(error, geteuid() == 0, in_container(), lockdown_mode());
    if (line != nullptr) hosted_stop_run("%s (%s: %s)", line, path, strerror(error));
    hosted_stop_run("cannot %s %s: %s", what, path, strerror(error));
}

// ---- the functions and their BARs ----

// The BARs as the kernel assigned them: the first six lines of "resource".
void read_resources(Function& f) {
    char path[PATH_SIZE];
    path_of(path, f, "resource");
    FILE* file = fopen(path, "r");
    if (file == nullptr) return;
    for (int b = 0; b < 6; ++b) {
        Bar& bar = f.bars[b];
        unsigned long long start = 0, end = 0, flags = 0;
        if (fscanf(file, "%llx %llx %llx", &start, &end, &flags) != 3) break;
        if (!(flags & (RESOURCE_IO | RESOURCE_MEM)) || end < start) continue;
        bar.start = start;
        bar.size = end - start + 1;
        bar.io = (flags & RESOURCE_IO) != 0;
        bar.wide = !bar.io && (flags & RESOURCE_MEM_64) != 0 && b < 5;
        if (flags & RESOURCE_UNSET)
            bar.unusable = "is unassigned (the kernel found it no room)";
        else if (flags & RESOURCE_DISABLED)
            bar.unusable = "is disabled by the kernel";
        else if (start == 0)
            bar.unusable = "starts at address 0";
    }
    fclose(file);
}

int by_key(const void* a, const void* b) {
    const Function& x = *static_cast<const Function*>(a);
    const Function& y = *static_cast<const Function*>(b);
    const uint64_t kx = function_key(x.domain, x.locator), ky = function_key(y.domain, y.locator);
    return kx < ky ? -1 : kx > ky ? 1 : 0;
}

void list_functions() {
    char path[PATH_SIZE];
    snprintf(path, sizeof path, "%s/bus/pci/devices", s_Sysfs);
    DIR* dir = opendir(path);
    if (dir == nullptr) refused_access("list the PCI functions in", path);
    int unseen = 0;
    while (dirent* e = readdir(dir)) {
        unsigned domain, bus, dev, fn;
        char end;
        if (sscanf(e->d_name, "%x:%x:%x.%x%c", &domain, &bus, &dev, &fn, &end) != 4) continue;
        const size_t length = strlen(e->d_name);
        if (bus > 255 || dev > 31 || fn > 7 || length >= sizeof(Function::name)) continue;
        if (s_Count == MAX_FUNCTIONS) {
            ++unseen;
            continue;
        }
        Function& f = s_Functions[s_Count++];
        f = Function{};
        f.domain = domain;
        f.locator = static_cast<uint16_t>(bus << 8 | dev << 3 | fn);
        memcpy(f.name, e->d_name, length + 1);
        read_resources(f);
    }
    closedir(dir);
    if (unseen > 0) say_unseen_functions(s_Count + unseen, MAX_FUNCTIONS);
    qsort(s_Functions, static_cast<size_t>(s_Count), sizeof s_Functions[0], by_key);
    int unlisted = 0;
    for (int i = 0; i < s_Count; ++i) {
        if (s_DomainCount > 0 && s_Domains[s_DomainCount - 1] == s_Functions[i].domain) continue;
        if (s_DomainCount == MAX_DOMAINS) ++unlisted; else s_Domains[s_DomainCount++] = s_Functions[i].domain;
    }
    if (unlisted > 0) {
        fflush(stdout);
        fprintf(stderr, "ksflash: more than %d PCI domains: the adapters of the last %d are not found\n", MAX_DOMAINS,
                unlisted);
    }
}

// At the first access to the hardware, before anything is read from an
// adapter: whether this process may reach the adapters at all. Every
// configuration file is root's to write, so a user, a read-only /sys or a
// container that keeps its root from the machine's devices fails the
// opening of the first one; a kernel in lockdown lets the files open and
// refuses every map and port.
void start() {
    if (s_Started) return;
    s_Started = true;
    list_functions();
    if (s_Count == 0) return;
    const char* lockdown = lockdown_mode();
    if (lockdown != nullptr && lockdown[0] != '\0')
        hosted_stop_run("%s", pc_linux_refusal(EPERM, true, false, lockdown));
    char path[PATH_SIZE];
    path_of(path, s_Functions[0], "config");
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) refused_access("open", path);
    close(fd);
}

Function* function_at(uint32_t domain, uint16_t locator) {
    start();
    return find_function(s_Functions, s_Count, domain, locator);
}

Function* selected_function(uint16_t locator) {
    start();
    return s_Selected < s_DomainCount ? function_at(s_Domains[s_Selected], locator) : nullptr;
}

uint32_t device_config_read(Function& f, uint32_t reg, int width) {
    if (f.config < 0) {
        char path[PATH_SIZE];
        path_of(path, f, "config");
        f.config = open(path, O_RDONLY | O_CLOEXEC);
        if (f.config < 0) refused_access("open", path);
    }
    uint8_t bytes[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    if (pread(f.config, bytes, static_cast<size_t>(width), reg) != width) return width_ones(width);
    uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = value << 8 | bytes[i];
    return value;
}

bool overlaps(uint64_t start, uint64_t size, uint64_t other, uint64_t other_size) {
    return start < other + other_size && other < start + size;
}

// A free place below 4 GiB, aligned to the size, where the program sees a
// BAR that the kernel put above it: clear of every BAR below 4 GiB and of
// the aliases given before. 0 when there is none.
uint32_t alias_for(uint64_t size) {
    for (uint64_t at = (s_NextAlias + size - 1) & ~(size - 1); at + size <= 0x100000000ull; at += size) {
        bool taken = false;
        for (int i = 0; i < s_Count && !taken; ++i) {
            for (const Bar& bar : s_Functions[i].bars) {
                if (bar.size == 0 || bar.io) continue;
                const uint64_t other = bar.start < 0x100000000ull ? bar.start : bar.seen;
                if (other != 0 && overlaps(at, size, other, bar.size)) taken = true;
            }
        }
        if (!taken) {
            s_NextAlias = static_cast<uint32_t>(at + size);
            return static_cast<uint32_t>(at);
        }
    }
    return 0;
}

// The BARs against their registers, once per function, and the copy of the
// registers that the program reads: a BAR the kernel put above 4 GiB
// answers with its alias below, its upper half with 0.
void look_at(Function& f) {
    if (f.looked_at) return;
    f.looked_at = true;
    for (int b = 0; b < 6; ++b) f.shadow[b] = device_config_read(f, 0x10 + 4 * b, 4);
    for (int b = 0; b < 6; ++b) {
        Bar& bar = f.bars[b];
        if (bar.size == 0) continue;
        const uint32_t low = f.shadow[b] & (bar.io ? ~0x3u : ~0xFu);
        const uint64_t held = bar.wide ? static_cast<uint64_t>(f.shadow[b + 1]) << 32 | low : low;
        bar.seen = low;
        if (bar.unusable != nullptr) continue;
        if (held != bar.start) {
            bar.unusable = BAR_MOVED;
            bar.held = held;
        } else if (bar.start + bar.size > 0x100000000ull) {
            const uint32_t alias = bar.size <= 0x40000000u ? alias_for(bar.size) : 0;
            if (alias == 0) {
                bar.unusable = "lies above 4 GiB with no room below it for the program";
                continue;
            }
            bar.seen = alias;
            f.shadow[b] = alias | (f.shadow[b] & 0xFu);
            f.shadow[b + 1] = 0;
        }
    }
}

}  // namespace

uint32_t hosted_config_read(uint16_t locator, uint32_t reg, int width) {
    return function_config_read(selected_function(locator), reg, width);
}

// The program's only configuration writes are discovery's sizing of the BAR
// registers, which the copy answers.
void hosted_config_write(uint16_t locator, uint32_t reg, int width, uint32_t value) {
    function_config_write(selected_function(locator), reg, width, value);
}

namespace {

// ---- making a claimed adapter usable ----

// The PCI power management state in the function's capability list: 0 for
// D0, 3 for D3hot; 0 when it has no such capability.
int power_state(Function& f) {
    if (!(device_config_read(f, 0x06, 2) & 0x10)) return 0;
    uint32_t at = device_config_read(f, 0x34, 1) & 0xFC;
    for (int hops = 0; at >= 0x40 && hops < 48; ++hops) {
        const uint32_t header = device_config_read(f, at, 2);
        if ((header & 0xFF) == 0x01) return static_cast<int>(device_config_read(f, at + 4, 2) & 0x3);
        at = (header >> 8) & 0xFC;
    }
    return 0;
}

void put_back() {
    for (int i = 0; i < s_Count; ++i) {
        Function& f = s_Functions[i];
        char path[PATH_SIZE];
        if (f.enabled) {
            path_of(path, f, "enable");
            write_text(path, "0");
            f.enabled = false;
        }
        if (f.power[0] != '\0') {
            path_of(path, f, "power/control");
            write_text(path, f.power);
            f.power[0] = '\0';
        }
    }
}

void note_change() {
    static bool registered = false;
    if (!registered) registered = atexit(put_back) == 0;
}

// The function awake and decoding the kinds of BAR it has, or it would
// answer every access with an error: kept awake for the run (power/control
// "on"), and, where it does not decode or sleeps, enabled by the kernel
// (enable "1"), which refuses what it cannot do. One that is already
// usable is left as it is. Otherwise the run stops first.
void make_usable(Function& f) {
    char path[PATH_SIZE], text[16];
    path_of(path, f, "power/control");
    if (read_text(path, text, sizeof text) && strcmp(text, "on") != 0) {
        if (const int error = write_text(path, "on")) {
            hosted_stop_run("%s cannot be kept awake: the kernel refused \"on\" in %s: %s", location_of(f), path,
                     strerror(error));
        }
        note_change();
        snprintf(f.power, sizeof f.power, "%s", text);
    }
    uint16_t needed = 0;
    for (const Bar& bar : f.bars) {
        if (bar.size != 0 && bar.unusable == nullptr) needed |= bar.io ? COMMAND_IO : COMMAND_MEMORY;
    }
    auto usable = [&] { return (device_config_read(f, 0x04, 2) & needed) == needed && power_state(f) == 0; };
    if (usable()) return;
    path_of(path, f, "enable");
    int refusal = 0;
    if (read_text(path, text, sizeof text) && strcmp(text, "0") == 0) {
        refusal = write_text(path, "1");
        if (refusal == 0) {
            note_change();
            f.enabled = true;
        }
    }
    if (usable()) return;
    const uint16_t command = static_cast<uint16_t>(device_config_read(f, 0x04, 2));
    const char* what = power_state(f) != 0                           ? "is asleep (D3hot)"
                       : (needed & ~command & COMMAND_MEMORY) != 0 ? "does not decode its memory BARs"
                                                                   : "does not decode its I/O BARs";
    if (refusal != 0)
        hosted_stop_run("%s %s and the kernel would not enable it (%s: %s)", location_of(f), what, path,
                        strerror(refusal));
    hosted_stop_run("%s %s although the kernel has it enabled: it cannot be used", location_of(f), what);
}

// ---- BARs ----

// An access outside the claimed windows: inside a BAR of a claimed adapter
// that the program may not use, where the program sees it, the end of the
// run; anywhere else refused.
void refuse(uint32_t address, bool io) {
    if (hosted_stopping()) return;
    for (int i = 0; i < s_Count; ++i) {
        const Function& f = s_Functions[i];
        for (int b = 0; f.claimed && b < 6; ++b) {
            const Bar& bar = f.bars[b];
            if (bar.size == 0 || bar.io != io || bar.unusable == nullptr || !overlaps(address, 1, bar.seen, bar.size))
                continue;
            stop_at_unusable_bar(bar, b, location_of(f), "kernel");
        }
    }
    refuse_unclaimed_access(address, io);
}

size_t map_length(const Bar& bar) {
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    return static_cast<size_t>(((bar.start & (page - 1)) + bar.size + page - 1) & ~(page - 1));
}

void open_memory_bar(Function& f, Bar& bar) {
    char file[16], path[PATH_SIZE];
    snprintf(file, sizeof file, "resource%d", static_cast<int>(&bar - f.bars));
    path_of(path, f, file);
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) refused_access("open", path);
    // The file maps from the page that holds the BAR's start.
    void* map = mmap(nullptr, map_length(bar), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) refused_access("map", path);
    close(fd);
    bar.map = static_cast<volatile uint8_t*>(map) + (bar.start & (static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) - 1));
}

}  // namespace

// The mapped bytes of a physical address, or null when no claimed memory
// BAR holds all of them.
volatile uint8_t* hosted_memory_at(uint32_t address, int width) {
    start();
    const ClaimedWindow* w = claimed_window(address, static_cast<uint32_t>(width), false);
    if (w == nullptr) {
        refuse(address, false);
        return nullptr;
    }
    Function& f = s_Functions[w->owner];
    Bar& bar = f.bars[w->bar];
    if (bar.map == nullptr) open_memory_bar(f, bar);
    return bar.map + (address - w->start);
}

// A port of a claimed I/O BAR, granted at its first use.
bool hosted_device_port(uint16_t port, int width) {
    start();
    const ClaimedWindow* w = claimed_window(port, static_cast<uint32_t>(width), true);
    if (w == nullptr) {
        refuse(port, true);
        return false;
    }
    Function& f = s_Functions[w->owner];
    Bar& bar = f.bars[w->bar];
    if (!bar.granted) {
        if (ioperm(static_cast<unsigned long>(bar.start), static_cast<unsigned long>(bar.size), 1) != 0) {
            char what[64];
            snprintf(what, sizeof what, "grant the ports of BAR%d of", w->bar);
            refused_access(what, location_of(f));
        }
        bar.granted = true;
    }
    return true;
}

// ---- the timer ----

// Channel 0 as a PC BIOS leaves it. The real timer may be stopped or owned
// by the kernel; the clock gives the same count without touching it.
uint16_t hosted_timer_count() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const unsigned __int128 ns = static_cast<unsigned __int128>(now.tv_sec) * 1000000000u + now.tv_nsec;
    const uint64_t ticks = static_cast<uint64_t>(ns * 1193182u / 1000000000u);
    return static_cast<uint16_t>(0u - ticks * 2);
}

namespace {

// ---- keys ----

bool s_TerminalRaw = false;
termios s_SavedTerminal;

void restore_terminal() {
    if (!s_TerminalRaw) return;
    tcsetattr(0, TCSANOW, &s_SavedTerminal);
    s_TerminalRaw = false;
}

// The name of the driver bound to a function, or null.
const char* driver_of(const Function& f, char (&name)[PATH_SIZE]) {
    char path[PATH_SIZE];
    path_of(path, f, "driver");
    const ssize_t n = readlink(path, name, sizeof name - 1);
    if (n <= 0) return nullptr;
    name[n] = '\0';
    const char* slash = strrchr(name, '/');
    return slash != nullptr ? slash + 1 : name;
}

}  // namespace

const char* pc_linux_refusal(int error, bool root, bool container, const char* lockdown) {
    static char line[160];
    if (error == EROFS) {
        return container ? "/sys is read-only in this container: the PCI adapters are reached from the host or a "
                           "privileged container"
                         : "/sys is mounted read-only: the PCI adapters are reached once it is read-write "
                           "(mount -o remount,rw /sys)";
    }
    if (error != EACCES && error != EPERM) return nullptr;
    if (!root) return "only root can reach the PCI adapters";
    if (lockdown != nullptr && lockdown[0] != '\0') {
        snprintf(line, sizeof line,
                 "the kernel is locked down (%s): it lets no program reach a PCI adapter's registers", lockdown);
        return line;
    }
    if (container) {
        return "root of this container may not reach the PCI adapters: run it on the host or in a privileged "
               "container";
    }
    if (lockdown == nullptr && error == EPERM) {
        return "the kernel refused root the access: it may be locked down (see /sys/kernel/security/lockdown)";
    }
    return nullptr;
}

void pc_linux_set_sysfs_root(const char* path) {
    put_back();
    for (int i = 0; i < s_Count; ++i) {
        Function& f = s_Functions[i];
        if (f.config >= 0) close(f.config);
        for (Bar& bar : f.bars) {
            if (bar.map == nullptr) continue;
            const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
            munmap(const_cast<uint8_t*>(bar.map - (bar.start & (page - 1))), map_length(bar));
        }
    }
    forget_claimed_windows();
    s_Sysfs = path;
    s_Started = false;
    s_Count = 0;
    s_DomainCount = 0;
    s_Selected = 0;
    s_NextAlias = 0x80000000u;
    hosted_reset();
}

int32_t pc_select_pci_domain(int index) {
    start();
    if (index < 0 || index >= s_DomainCount) return -1;
    s_Selected = index;
    return static_cast<int32_t>(s_Domains[index]);
}

int pc_read_key() {
    fflush(stdout);
    if (isatty(0) && tcgetattr(0, &s_SavedTerminal) == 0) {
        termios raw = s_SavedTerminal;
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        static bool registered = false;
        if (!registered) registered = atexit(restore_terminal) == 0;
        s_TerminalRaw = true;
        tcsetattr(0, TCSANOW, &raw);
    }
    unsigned char c;
    const ssize_t n = read(0, &c, 1);
    restore_terminal();
    return n == 1 ? c : -1;
}

// Bringing the flash interface up writes the adapter's registers (the
// processor's access to its flash, the chip's status), which would pull the
// flash from under a controller that a kernel driver runs: that of the
// adapter's own function, or of another function of its slot (the disks of
// a SATA function beside the flash one). With any of them bound the user is
// asked. A claimed adapter's usable BARs are then served, and only they.
int pc_claim_pci_function(uint32_t domain, uint8_t bus, uint8_t devfn) {
    Function* f = function_at(domain, static_cast<uint16_t>(bus << 8 | devfn));
    if (f == nullptr) return 0;
    if (f->claimed) return 0;
    const uint16_t device = static_cast<uint16_t>(device_config_read(*f, 2, 2));
    char at[PCI_LOCATION_SIZE], locations[8][PCI_LOCATION_SIZE], names[8][PATH_SIZE];
    snprintf(at, sizeof at, "%s", location_of(*f));
    SlotDriver drivers[8];
    int driven = 0;
    for (int fn = 0; fn < 8; ++fn) {
        const Function* g = function_at(domain, static_cast<uint16_t>(bus << 8 | (devfn & ~7) | fn));
        const char* driver = g != nullptr ? driver_of(*g, names[driven]) : nullptr;
        if (driver == nullptr) continue;
        snprintf(locations[driven], sizeof locations[driven], "%s", location_of(*g));
        drivers[driven] = {g == f ? nullptr : locations[driven], driver};
        ++driven;
    }
    if (ask_about_drivers(device, at, "the kernel driver", drivers, driven) != 0) return -1;
    look_at(*f);
    make_usable(*f);
    f->claimed = true;
    for (int b = 0; b < 6; ++b) {
        const Bar& bar = f->bars[b];
        if (bar.size == 0 || bar.unusable != nullptr) continue;
        claim_window({.start = bar.seen,
                      .size = static_cast<uint32_t>(bar.size),
                      .io = bar.io,
                      .bar = static_cast<uint8_t>(b),
                      .owner = static_cast<uint16_t>(f - s_Functions)});
    }
    return 0;
}

// One place per machine for the files of its flashes, made for root alone
// on first use. A system where it cannot be (a read-only root) has the
// journal code fall back to the current folder.
const char* state_folder(size_t* length) {
    static const char folder[] = "/var/lib/ksflash/";
    static bool made = false;
    if (!made) {
        made = true;
        mkdir("/var/lib/ksflash", 0700);
    }
    *length = sizeof folder - 1;
    return folder;
}
