// Binds the seam to a running Linux: the kernel's view of the PCI bus.
//
// Configuration space is the functions' config files in sysfs, whether the
// program asks through mechanism #1 or the BIOS services. Flat memory
// reaches the memory BARs of those functions and nothing else, each BAR
// mapped once from its resourceN file; ports reach the functions' I/O BARs
// after ioperm. The timer's count comes from the monotonic clock. The kernel
// owns the processor: there is no real mode to leave, no A20 gate to open
// and no interrupt flag a process may clear.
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

#include "base/output.h"
#include "platform/flat.h"
#include "platform/own_file.h"
#include "platform/pc.h"

namespace {

constexpr int MAX_FUNCTIONS = 512;  // domain 0 of the largest machines; more are not seen
constexpr size_t PATH_SIZE = 320;
constexpr uint32_t CONFIG_ENABLE = 0x80000000u;

struct Bar {
    uint64_t start = 0;
    uint64_t size = 0;  // 0: not implemented
    bool io = false;
    bool open = false;  // mapped, or its ports granted
    volatile uint8_t* map = nullptr;
};

struct Function {
    uint16_t locator;  // bus << 8 | devfn
    char name[16];     // 0000:BB:DD.F
    Bar bars[6];
    int config = -1;
    bool shadow_read = false;
    uint32_t shadow[6];  // what the BAR registers answer; see bar_write
};

const char* s_Root = "/sys/bus/pci/devices";
bool s_Started = false;
Function s_Functions[MAX_FUNCTIONS];
int s_Count = 0;
const Bar* s_LastBar = nullptr;
struct OpenBar {
    Bar* bar;
    Function* owner;
};
OpenBar s_Open[16];
int s_OpenCount = 0;
uint32_t s_ConfigAddress = 0;
uint16_t s_Selectors[4];
uint16_t s_TimerLatch = 0;
bool s_TimerHighNext = false;
bool s_Refused = false;

[[noreturn]] void stop(const char* what, const char* path) {
    fflush(stdout);
    fprintf(stderr, "ksflash: %s %s: %s\n", what, path, strerror(errno));
    exit(1);
}

void path_of(char (&path)[PATH_SIZE], const Function& f, const char* file) {
    snprintf(path, sizeof path, "%s/%s/%s", s_Root, f.name, file);
}

// One refusal is said; the rest would only repeat it. Reads of what is not
// reached give all ones, as from an address nothing decodes.
void refuse(const char* what, uint32_t address) {
    if (s_Refused) return;
    s_Refused = true;
    fflush(stdout);
    fprintf(stderr, "ksflash: %s 0x%08X is in no BAR of a PCI function: not accessed\n", what, (unsigned)address);
}

// The BARs as the kernel assigned them: the first six lines of "resource".
void read_resources(Function& f) {
    char path[PATH_SIZE];
    path_of(path, f, "resource");
    FILE* file = fopen(path, "r");
    if (file == nullptr) return;
    for (Bar& bar : f.bars) {
        unsigned long long start = 0, end = 0, flags = 0;
        if (fscanf(file, "%llx %llx %llx", &start, &end, &flags) != 3) break;
        constexpr unsigned long long IO = 0x100, MEM = 0x200;
        if (!(flags & (IO | MEM)) || end < start) continue;
        bar.start = start;
        bar.size = end - start + 1;
        bar.io = (flags & IO) != 0;
    }
    fclose(file);
}

int by_locator(const void* a, const void* b) {
    return static_cast<const Function*>(a)->locator - static_cast<const Function*>(b)->locator;
}

void list_functions() {
    DIR* dir = opendir(s_Root);
    if (dir == nullptr) stop("cannot list the PCI functions in", s_Root);
    while (dirent* e = readdir(dir)) {
        unsigned domain, bus, dev, fn;
        char end;
        if (sscanf(e->d_name, "%x:%x:%x.%x%c", &domain, &bus, &dev, &fn, &end) != 4) continue;
        // A locator has no room for a domain: functions outside the first
        // cannot be named by the program.
        const size_t length = strlen(e->d_name);
        if (domain != 0 || bus > 255 || dev > 31 || fn > 7 || length >= sizeof(Function::name) ||
            s_Count == MAX_FUNCTIONS)
            continue;
        Function& f = s_Functions[s_Count++];
        f = Function{};
        f.locator = static_cast<uint16_t>(bus << 8 | dev << 3 | fn);
        memcpy(f.name, e->d_name, length + 1);
        read_resources(f);
    }
    closedir(dir);
    qsort(s_Functions, static_cast<size_t>(s_Count), sizeof s_Functions[0], by_locator);
}

int open_config(Function& f) {
    if (f.config < 0) {
        char path[PATH_SIZE];
        path_of(path, f, "config");
        f.config = open(path, O_RDWR | O_CLOEXEC);
        if (f.config < 0) stop("no access to", path);
    }
    return f.config;
}

// At the first access to the hardware. Every configuration file is root's
// to write: a user who cannot open one hears so before anything is touched.
void start() {
    if (s_Started) return;
    s_Started = true;
    list_functions();
    if (s_Count == 0) return;
    char path[PATH_SIZE];
    path_of(path, s_Functions[0], "config");
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        fflush(stdout);
        fprintf(stderr, "ksflash: only root can reach the PCI adapters (%s: %s)\n", path, strerror(errno));
        exit(1);
    }
    s_Functions[0].config = fd;
}

Function* function_at(uint16_t locator) {
    start();
    int low = 0, high = s_Count;
    while (low < high) {
        int mid = (low + high) / 2;
        if (s_Functions[mid].locator == locator) return &s_Functions[mid];
        if (s_Functions[mid].locator < locator) low = mid + 1; else high = mid;
    }
    return nullptr;
}

uint32_t ones(int width) { return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }

uint32_t config_file_read(Function& f, uint32_t reg, int width) {
    uint8_t bytes[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    if (pread(open_config(f), bytes, static_cast<size_t>(width), reg) != width) return ones(width);
    uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = value << 8 | bytes[i];
    return value;
}

// The BAR registers are answered from a copy that behaves as the device's
// own would: a written value reads back with the bits below the size
// cleared and the type bits kept. The device's registers are never written:
// a running system's BARs are the kernel's, and a driver of the function
// would lose its registers while one held all ones.
void load_shadow(Function& f) {
    if (f.shadow_read) return;
    f.shadow_read = true;
    for (int b = 0; b < 6; ++b) f.shadow[b] = config_file_read(f, 0x10 + 4 * b, 4);
}

uint32_t bar_mask(const Function& f, int b) {
    const Bar& bar = f.bars[b];
    if (bar.size != 0) return static_cast<uint32_t>(~(bar.size - 1)) & (bar.io ? ~0x3u : ~0xFu);
    // The upper half of a 64-bit memory BAR: the address bits above 4 GiB.
    const uint32_t lower = b > 0 ? f.shadow[b - 1] : 0;
    if (b > 0 && f.bars[b - 1].size != 0 && (lower & 0x7) == 0x4)
        return static_cast<uint32_t>(~((f.bars[b - 1].size - 1) >> 32));
    return 0;
}

void bar_write(Function& f, uint32_t reg, int width, uint32_t value) {
    load_shadow(f);
    const int b = static_cast<int>(reg - 0x10) / 4;
    const unsigned shift = (reg & 3) * 8;
    const uint32_t part = ones(width) << shift;
    const uint32_t merged = (f.shadow[b] & ~part) | ((value << shift) & part);
    const uint32_t type = f.shadow[b] & ~bar_mask(f, b) & (f.bars[b].io ? 0x3u : 0xFu);
    f.shadow[b] = (merged & bar_mask(f, b)) | (f.bars[b].size != 0 ? type : 0);
}

bool is_bar_register(uint32_t reg) { return reg >= 0x10 && reg < 0x28; }

uint32_t config_read(uint16_t locator, uint32_t reg, int width) {
    Function* f = function_at(locator);
    if (f == nullptr || reg + static_cast<uint32_t>(width) > 256) return ones(width);
    if (!is_bar_register(reg)) return config_file_read(*f, reg, width);
    load_shadow(*f);
    return (f->shadow[(reg - 0x10) / 4] >> ((reg & 3) * 8)) & ones(width);
}

void config_write(uint16_t locator, uint32_t reg, int width, uint32_t value) {
    Function* f = function_at(locator);
    if (f == nullptr || reg + static_cast<uint32_t>(width) > 256) return;
    if (is_bar_register(reg)) return bar_write(*f, reg, width, value);
    uint8_t bytes[4];
    for (int i = 0; i < width; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    if (pwrite(open_config(*f), bytes, static_cast<size_t>(width), reg) != width) {
        char path[PATH_SIZE];
        path_of(path, *f, "config");
        stop("cannot write", path);
    }
}

// Mechanism #1: the address register picks the function and register.
uint16_t cf8_locator() { return static_cast<uint16_t>((s_ConfigAddress >> 8) & 0xFFFF); }

// ---- BARs ----

Bar* bar_holding(uint64_t address, bool io, Function** owner) {
    start();
    // The BARs in use first: a driver goes back and forth between two or
    // three of them.
    for (int i = 0; i < s_OpenCount; ++i) {
        Bar& bar = *s_Open[i].bar;
        if (bar.io == io && address - bar.start < bar.size) {
            *owner = s_Open[i].owner;
            return &bar;
        }
    }
    for (int i = 0; i < s_Count; ++i) {
        for (int b = 0; b < 6; ++b) {
            Bar& bar = s_Functions[i].bars[b];
            if (bar.size != 0 && bar.io == io && address - bar.start < bar.size) {
                *owner = &s_Functions[i];
                return &bar;
            }
        }
    }
    return nullptr;
}

void note_open(Function& f, Bar& bar) {
    bar.open = true;
    if (s_OpenCount < static_cast<int>(sizeof s_Open / sizeof s_Open[0])) s_Open[s_OpenCount++] = {&bar, &f};
}

void open_memory_bar(Function& f, Bar& bar) {
    const int b = static_cast<int>(&bar - f.bars);
    char file[16], path[PATH_SIZE];
    snprintf(file, sizeof file, "resource%d", b);
    path_of(path, f, file);
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) stop("no access to", path);
    // The file maps from the page that holds the BAR's start.
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    const uint64_t in_page = bar.start & (page - 1);
    const size_t length = static_cast<size_t>((in_page + bar.size + page - 1) & ~(page - 1));
    void* map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED) stop("cannot map", path);
    bar.map = static_cast<volatile uint8_t*>(map) + in_page;
    note_open(f, bar);
}

// The mapped byte of a physical address, or null when no memory BAR holds it.
volatile uint8_t* memory_at(uint32_t address, int width) {
    const Bar* bar = s_LastBar;
    if (bar == nullptr || address - bar->start + static_cast<uint64_t>(width) > bar->size) {
        Function* f = nullptr;
        Bar* found = bar_holding(address, false, &f);
        if (found == nullptr || address - found->start + static_cast<uint64_t>(width) > found->size) {
            refuse("address", address);
            return nullptr;
        }
        if (!found->open) open_memory_bar(*f, *found);
        s_LastBar = bar = found;
    }
    return bar->map + (address - bar->start);
}

uint32_t physical(PcSegment seg, uint32_t offset) { return (static_cast<uint32_t>(s_Selectors[seg & 3]) << 4) + offset; }

// A port of an I/O BAR, granted at its first use; false for any other port.
bool device_port(uint16_t port, int width) {
    Function* f = nullptr;
    Bar* bar = bar_holding(port, true, &f);
    if (bar == nullptr || port - bar->start + static_cast<uint64_t>(width) > bar->size) {
        refuse("port", port);
        return false;
    }
    if (!bar->open) {
        if (ioperm(static_cast<unsigned long>(bar->start), static_cast<unsigned long>(bar->size), 1) != 0)
            stop("no access to the I/O ports of", f->name);
        note_open(*f, *bar);
    }
    return true;
}

uint32_t device_in(uint16_t port, int width) {
    if (!device_port(port, width)) return ones(width);
    uint32_t value = 0;
    switch (width) {
    case 1: asm volatile("inb %w1, %b0" : "=a"(value) : "Nd"(port)); break;
    case 2: asm volatile("inw %w1, %w0" : "=a"(value) : "Nd"(port)); break;
    default: asm volatile("inl %w1, %k0" : "=a"(value) : "Nd"(port)); break;
    }
    return value & ones(width);
}

void device_out(uint16_t port, int width, uint32_t value) {
    if (!device_port(port, width)) return;
    switch (width) {
    case 1: asm volatile("outb %b0, %w1" : : "a"(value), "Nd"(port)); break;
    case 2: asm volatile("outw %w0, %w1" : : "a"(value), "Nd"(port)); break;
    default: asm volatile("outl %k0, %w1" : : "a"(value), "Nd"(port)); break;
    }
}

// ---- ports ----

constexpr uint16_t PCI_CONFIG_ADDRESS = 0xCF8;
constexpr uint16_t PCI_CONFIG_DATA = 0xCFC;
constexpr uint16_t PIT_CHANNEL0 = 0x40;
constexpr uint16_t PIT_COMMAND = 0x43;
constexpr uint16_t IO_DELAY_PORT = 0xED;

// Channel 0 as a PC BIOS leaves it: mode 3 with the full reload, counting
// down by 2 at 1.193182 MHz. The real timer may be stopped or owned by the
// kernel; the clock gives the same count without touching it.
uint16_t timer_count() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const unsigned __int128 ns = static_cast<unsigned __int128>(now.tv_sec) * 1000000000u + now.tv_nsec;
    const uint64_t ticks = static_cast<uint64_t>(ns * 1193182u / 1000000000u);
    return static_cast<uint16_t>(0u - ticks * 2);
}

uint32_t port_in(uint16_t port, int width) {
    if (port == PCI_CONFIG_ADDRESS && width == 4) return s_ConfigAddress;
    if (port >= PCI_CONFIG_DATA && port + width <= PCI_CONFIG_DATA + 4) {
        if (!(s_ConfigAddress & CONFIG_ENABLE)) return ones(width);
        return config_read(cf8_locator(), (s_ConfigAddress & 0xFC) + (port & 3), width);
    }
    if (port == PIT_CHANNEL0) {
        const uint8_t byte = static_cast<uint8_t>(s_TimerHighNext ? s_TimerLatch >> 8 : s_TimerLatch);
        s_TimerHighNext = !s_TimerHighNext;
        return byte;
    }
    return device_in(port, width);
}

void port_out(uint16_t port, int width, uint32_t value) {
    if (port == PCI_CONFIG_ADDRESS && width == 4) {
        s_ConfigAddress = value;
        return;
    }
    if (port >= PCI_CONFIG_DATA && port + width <= PCI_CONFIG_DATA + 4) {
        if (s_ConfigAddress & CONFIG_ENABLE)
            config_write(cf8_locator(), (s_ConfigAddress & 0xFC) + (port & 3), width, value);
        return;
    }
    if (port == PIT_COMMAND) {
        if ((value & 0xF0) == 0x00) {  // latch channel 0
            s_TimerLatch = timer_count();
            s_TimerHighNext = false;
        }
        return;
    }
    if (port == IO_DELAY_PORT) return;  // the delay is the clock's business here
    device_out(port, width, value);
}

// ---- keys ----

bool s_TerminalRaw = false;
termios s_SavedTerminal;

void restore_terminal() {
    if (!s_TerminalRaw) return;
    tcsetattr(0, TCSANOW, &s_SavedTerminal);
    s_TerminalRaw = false;
}

}  // namespace

void pc_linux_set_sysfs_root(const char* path) {
    for (int i = 0; i < s_Count; ++i) {
        if (s_Functions[i].config >= 0) close(s_Functions[i].config);
        for (Bar& bar : s_Functions[i].bars) {
            if (bar.map != nullptr) {
                const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
                const uint64_t in_page = bar.start & (page - 1);
                munmap(const_cast<uint8_t*>(bar.map - in_page), (in_page + bar.size + page - 1) & ~(page - 1));
            }
        }
    }
    s_Root = path;
    s_Started = false;
    s_Count = 0;
    s_LastBar = nullptr;
    s_OpenCount = 0;
    s_Refused = false;
    s_ConfigAddress = 0;
}

uint8_t pc_in8(uint16_t port) { return static_cast<uint8_t>(port_in(port, 1)); }
uint16_t pc_in16(uint16_t port) { return static_cast<uint16_t>(port_in(port, 2)); }
uint32_t pc_in32(uint16_t port) { return port_in(port, 4); }
void pc_out8(uint16_t port, uint8_t value) { port_out(port, 1, value); }
void pc_out16(uint16_t port, uint16_t value) { port_out(port, 2, value); }
void pc_out32(uint16_t port, uint32_t value) { port_out(port, 4, value); }

// A segment register only gives its base to the address, as in real mode:
// the flat accessors load 0 and so name physical addresses.
int pc_load_segment(PcSegment seg, uint16_t selector) {
    s_Selectors[seg & 3] = selector;
    return 0;
}

uint16_t pc_segment_value(PcSegment seg) { return s_Selectors[seg & 3]; }

uint8_t pc_read8(PcSegment seg, uint32_t offset) {
    volatile uint8_t* p = memory_at(physical(seg, offset), 1);
    return p != nullptr ? *p : 0xFF;
}

uint32_t pc_read32(PcSegment seg, uint32_t offset) {
    volatile uint8_t* p = memory_at(physical(seg, offset), 4);
    return p != nullptr ? *reinterpret_cast<volatile uint32_t*>(p) : 0xFFFFFFFFu;
}

void pc_write8(PcSegment seg, uint32_t offset, uint8_t value) {
    if (volatile uint8_t* p = memory_at(physical(seg, offset), 1)) *p = value;
}

void pc_write32(PcSegment seg, uint32_t offset, uint32_t value) {
    if (volatile uint8_t* p = memory_at(physical(seg, offset), 4)) *reinterpret_cast<volatile uint32_t*>(p) = value;
}

// A process runs in protected mode under the kernel: CR0 reads with
// protection on, and the switches of flat real mode are refused.
uint32_t pc_read_cr0() { return 1; }
int pc_write_cr0(uint32_t) { return -1; }
int pc_load_gdtr(const uint8_t*) { return -1; }
uint32_t pc_linear_address(const void*, uint32_t) { return 0; }

// The kernel keeps its interrupts; a process cannot mask them. None of its
// handlers touches an adapter's registers unless a driver of the function
// runs, and pc_claim_pci_function asks before such a function is touched.
void pc_disable_interrupts() {}
void pc_enable_interrupts() {}

// Flat real mode has nothing to do here: the BARs are mapped, not reached
// through segment limits, so there is no virtual-8086 monitor to look for
// and no A20 gate (the kernel runs with it open; the keyboard controller is
// its driver's).
int in_v86_mode() { return 0; }
void enable_a20() {}
void enter_unreal_mode() {}

void pc_int1a(PcBiosRegs* regs) {
    const uint16_t locator = regs->bx;
    const uint16_t function = regs->ax;
    regs->carry = 1;
    if (function != 0xB109 && function != 0xB10C) {
        regs->ax = static_cast<uint16_t>(0x8100 | (function & 0xFF));  // function not supported
        return;
    }
    if (regs->di & 1) {
        regs->ax = static_cast<uint16_t>(0x8700 | (function & 0xFF));  // bad register number
        return;
    }
    if (function == 0xB109)
        regs->cx = static_cast<uint16_t>(config_read(locator, regs->di, 2));
    else
        config_write(locator, regs->di, 2, regs->cx);
    regs->ax &= 0x00FF;
    regs->carry = 0;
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

// The function's driver is the kernel's: the program's probe writes the
// adapter's registers (the processor's access to its flash, the chip's
// status), which would pull the flash from under a controller that runs.
int pc_claim_pci_function(uint8_t bus, uint8_t devfn) {
    Function* f = function_at(static_cast<uint16_t>(bus << 8 | devfn));
    if (f == nullptr) return 0;
    char path[PATH_SIZE], link[PATH_SIZE];
    path_of(path, *f, "driver");
    const ssize_t n = readlink(path, link, sizeof link - 1);
    if (n <= 0) return 0;
    link[n] = '\0';
    const char* slash = strrchr(link, '/');
    const char* driver = slash != nullptr ? slash + 1 : link;
    const uint16_t device = static_cast<uint16_t>(config_read(f->locator, 2, 2));
    print("Adapter %4.4X at %s is driven by the kernel driver %s.\n", device, f->name, driver);
    print("Reaching its flash while that driver runs can hang the adapter and the disks behind it.\n");
    print("Press Capital \"Y\" to go on with it, other to leave it alone..\n");
    if (pc_read_key() == 'Y') return 0;
    print("Adapter %4.4X at %s left alone.\n", device, f->name);
    return -1;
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
