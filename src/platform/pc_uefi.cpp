// Binds the seam to the UEFI shell: the firmware's view of the PCI bus.
//
// The functions are the ones the firmware's PCI driver lists (its PciIo
// handles), a PCI domain per segment; their configuration space is read
// through the root bridge that covers their segment and bus, whether the
// program asks through mechanism #1 or the BIOS services. The BAR registers
// are answered from a copy and never written. Flat memory and ports reach
// only the claimed windows (platform/claimed.h) of the adapters discovery
// claimed, directly: the firmware maps memory one to one and runs the
// program at the processor's highest privilege. The timer's count
// comes from the time-stamp counter, measured against the firmware's Stall.
// The firmware owns the processor in long mode: there is no real mode to
// leave, no A20 gate to open and no CR0 to change.
#include "platform/pc.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "base/globals.h"
#include "base/output.h"
#include "platform/claimed.h"
#include "platform/driver_question.h"
#include "platform/flat.h"
#include "platform/pci.h"
#include "uefi/efi.h"

namespace {

constexpr int MAX_FUNCTIONS = 256;
constexpr int MAX_BRIDGES = 16;
constexpr int MAX_DOMAINS = MAX_BRIDGES;
constexpr uint32_t CONFIG_ENABLE = 0x80000000u;

struct Bar {
    uint64_t start;        // where the firmware put it
    uint64_t size;         // 0: not implemented or not assigned
    bool io;
    const char* unusable;  // why the program may not reach it, or null
    uint64_t held;         // the register's address, where it is not the firmware's
};
constexpr const char* MOVED = "moved";

struct Function {
    uint32_t segment;
    uint16_t locator;  // bus << 8 | devfn
    EFI_HANDLE handle;
    EFI_PCI_IO_PROTOCOL* pci;
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* bridge;
    Bar bars[6];
    uint32_t shadow[6];  // what the BAR registers answer; see bar_write
    bool looked_at;      // BARs checked and the copy of their registers made
    bool claimed;
    bool attributes_saved;
    uint64_t attributes;  // as the firmware had them, put back at the end
};

struct Bridge {
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* io;
    uint32_t segment, first_bus, last_bus;
};

// The firmware's resource descriptors (ACPI address space, QWORD form).
struct [[gnu::packed]] AddressSpace {
    uint8_t tag;  // 0x8A; 0x79 ends the list
    uint16_t length;
    uint8_t type;  // 0 memory, 1 I/O, 2 bus numbers
    uint8_t general_flags, type_flags;
    uint64_t granularity, minimum, maximum, translation, size;
};
constexpr uint8_t ADDRESS_SPACE_TAG = 0x8A;
constexpr uint8_t SPACE_MEMORY = 0, SPACE_IO = 1, SPACE_BUS = 2;

bool s_Started = false;
Function s_Functions[MAX_FUNCTIONS];
int s_Count = 0;
Bridge s_Bridges[MAX_BRIDGES];
int s_BridgeCount = 0;
uint32_t s_Domains[MAX_DOMAINS];
int s_DomainCount = 0;
int s_Selected = 0;  // index into s_Domains
uint32_t s_ConfigAddress = 0;
uint16_t s_Selectors[4];
uint16_t s_TimerLatch = 0;
bool s_TimerHighNext = false;
bool s_Refused = false;
bool s_WriteRefused = false;
bool s_Stopping = false;

const char* location_of(const Function& f) {
    static char text[PCI_LOCATION_SIZE];
    return pci_location_text(text, f.segment, static_cast<uint8_t>(f.locator >> 8), static_cast<uint8_t>(f.locator));
}

// A failure the run cannot go on from: the line, then the end of the run
// (every flash shut down, what was changed put back). An access made while
// the run ends is not served.
[[noreturn]] void stop_run(const char* format, ...) __attribute__((format(printf, 1, 2)));
void stop_run(const char* format, ...) {
    fflush(stdout);
    fputs("ksflash: ", stderr);
    va_list args;
    va_start(args, format);
    char text[200];
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    fputs(text, stderr);
    fputc('\n', stderr);
    s_Stopping = true;
    exit_program(1);
}

template <typename Each>
void each_handle(EFI_GUID guid, Each each) {
    UINTN count = 0;
    EFI_HANDLE* handles = nullptr;
    if (EFI_ERROR(g_EfiBoot->LocateHandleBuffer(ByProtocol, &guid, nullptr, &count, &handles))) return;
    for (UINTN i = 0; i < count; ++i) each(handles[i]);
    g_EfiBoot->FreePool(handles);
}

// Calls each for every QWORD descriptor of a list the firmware made.
template <typename Each>
void each_space(const void* list, Each each) {
    if (list == nullptr) return;
    for (const uint8_t* p = static_cast<const uint8_t*>(list); *p == ADDRESS_SPACE_TAG;
         p += 3 + reinterpret_cast<const AddressSpace*>(p)->length)
        each(*reinterpret_cast<const AddressSpace*>(p));
}

void list_bridges() {
    each_handle(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, [](EFI_HANDLE handle) {
        auto* io = efi_protocol<EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL>(handle, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID);
        // The bridge's own list: it stays the bridge's.
        void* resources = nullptr;
        if (io == nullptr || s_BridgeCount == MAX_BRIDGES || EFI_ERROR(io->Configuration(io, &resources))) return;
        each_space(resources, [io](const AddressSpace& space) {
            if (space.type == SPACE_BUS && s_BridgeCount < MAX_BRIDGES)
                s_Bridges[s_BridgeCount++] = {io, io->SegmentNumber, uint32_t(space.minimum), uint32_t(space.maximum)};
        });
    });
}

EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* bridge_of(uint64_t segment, uint64_t bus) {
    for (int i = 0; i < s_BridgeCount; ++i) {
        const Bridge& b = s_Bridges[i];
        if (segment == b.segment && bus >= b.first_bus && bus <= b.last_bus) return b.io;
    }
    return nullptr;
}

// The BARs as the firmware assigned them.
void read_resources(Function& f) {
    for (uint8_t b = 0; b < 6; ++b) {
        void* resources = nullptr;
        if (EFI_ERROR(f.pci->GetBarAttributes(f.pci, b, nullptr, &resources))) continue;
        // A BAR at 0 was never assigned: nothing of it is reached.
        each_space(resources, [&](const AddressSpace& space) {
            if ((space.type == SPACE_MEMORY || space.type == SPACE_IO) && space.minimum != 0)
                f.bars[b] = {space.minimum, space.size, space.type == SPACE_IO, nullptr, 0};
        });
        g_EfiBoot->FreePool(resources);  // made for the caller
    }
}

uint64_t key_of(uint32_t segment, uint16_t locator) { return uint64_t{segment} << 16 | locator; }

void start() {
    if (s_Started) return;
    s_Started = true;
    list_bridges();
    int unseen = 0;
    each_handle(EFI_PCI_IO_PROTOCOL_GUID, [&unseen](EFI_HANDLE handle) {
        auto* pci = efi_protocol<EFI_PCI_IO_PROTOCOL>(handle, EFI_PCI_IO_PROTOCOL_GUID);
        UINTN segment, bus, device, function;
        if (pci == nullptr || EFI_ERROR(pci->GetLocation(pci, &segment, &bus, &device, &function))) return;
        EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* bridge = bridge_of(segment, bus);
        if (bus > 255 || device > 31 || function > 7 || bridge == nullptr || segment > 0xFFFFFFFFu) return;
        if (s_Count == MAX_FUNCTIONS) {
            ++unseen;
            return;
        }
        // Kept in order, for the search.
        const uint64_t key = key_of(uint32_t(segment), static_cast<uint16_t>(bus << 8 | device << 3 | function));
        int at = s_Count++;
        for (; at > 0 && key_of(s_Functions[at - 1].segment, s_Functions[at - 1].locator) > key; --at)
            s_Functions[at] = s_Functions[at - 1];
        Function& f = s_Functions[at];
        f = Function{};
        f.segment = uint32_t(segment);
        f.locator = static_cast<uint16_t>(key);
        f.handle = handle;
        f.pci = pci;
        f.bridge = bridge;
        read_resources(f);
    });
    if (unseen > 0) {
        fflush(stdout);
        fprintf(stderr, "ksflash: %d PCI functions are listed, more than the %d looked at: an adapter among the %d others is not found\n",
                s_Count + unseen, MAX_FUNCTIONS, unseen);
    }
    // Every segment that holds a function, in order; bridges are fewer than
    // the table holds.
    for (int i = 0; i < s_Count; ++i) {
        if (s_DomainCount == 0 || s_Domains[s_DomainCount - 1] != s_Functions[i].segment)
            s_Domains[s_DomainCount++] = s_Functions[i].segment;
    }
}

Function* function_at(uint32_t segment, uint16_t locator) {
    start();
    const uint64_t key = key_of(segment, locator);
    int low = 0, high = s_Count;
    while (low < high) {
        const int mid = (low + high) / 2;
        const uint64_t at = key_of(s_Functions[mid].segment, s_Functions[mid].locator);
        if (at == key) return &s_Functions[mid];
        if (at < key) low = mid + 1; else high = mid;
    }
    return nullptr;
}

Function* selected_function(uint16_t locator) {
    start();
    return s_Selected < s_DomainCount ? function_at(s_Domains[s_Selected], locator) : nullptr;
}

uint32_t ones(int width) { return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }

uint32_t bridge_read(const Function& f, uint32_t reg, int width) {
    const uint64_t address = uint64_t(f.locator >> 8) << 24 | uint64_t((f.locator >> 3) & 31) << 16 |
                             uint64_t(f.locator & 7) << 8 | reg;
    const auto kind = width == 1 ? EfiPciIoWidthUint8 : width == 2 ? EfiPciIoWidthUint16 : EfiPciIoWidthUint32;
    uint32_t value = ones(width);
    if (EFI_ERROR(f.bridge->Pci.Read(f.bridge, kind, address, 1, &value))) return ones(width);
    return value & ones(width);
}

// The BARs against their registers, once per function, and the copy of the
// registers that the program reads. A BAR whose register names another
// place than the firmware's, or that lies above 4 GiB, where no 32-bit
// address of the program reaches it, is not served.
void look_at(Function& f) {
    if (f.looked_at) return;
    f.looked_at = true;
    for (int b = 0; b < 6; ++b) f.shadow[b] = bridge_read(f, 0x10 + 4 * b, 4);
    for (int b = 0; b < 6; ++b) {
        Bar& bar = f.bars[b];
        if (bar.size == 0) continue;
        const bool wide = !bar.io && (f.shadow[b] & 0x6) == 0x4 && b < 5;
        const uint64_t held = (wide ? uint64_t{f.shadow[b + 1]} << 32 : 0) | (f.shadow[b] & (bar.io ? ~0x3u : ~0xFu));
        if (held != bar.start) {
            bar.unusable = MOVED;
            bar.held = held;
        } else if (bar.start + bar.size > 0x100000000ull) {
            bar.unusable = "lies above 4 GiB, where the program cannot name it";
        }
    }
}

// The BAR registers are answered from the copy, which behaves as the
// device's own would: a written value reads back with the bits below the
// size cleared and the type bits kept. The device's registers are never
// written: the firmware's PCI driver assigned them and a UEFI driver of the
// function uses them.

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
    look_at(f);
    const int b = static_cast<int>(reg - 0x10) / 4;
    const unsigned shift = (reg & 3) * 8;
    const uint32_t part = ones(width) << shift;
    const uint32_t merged = (f.shadow[b] & ~part) | ((value << shift) & part);
    const uint32_t type = f.shadow[b] & ~bar_mask(f, b) & (f.bars[b].io ? 0x3u : 0xFu);
    f.shadow[b] = (merged & bar_mask(f, b)) | (f.bars[b].size != 0 ? type : 0);
}

bool is_bar_register(uint32_t reg) { return reg >= 0x10 && reg < 0x28; }

uint32_t config_read(uint16_t locator, uint32_t reg, int width) {
    Function* f = selected_function(locator);
    if (f == nullptr || reg + static_cast<uint32_t>(width) > 256) return ones(width);
    if (!is_bar_register(reg)) return bridge_read(*f, reg, width);
    look_at(*f);
    return (f->shadow[(reg - 0x10) / 4] >> ((reg & 3) * 8)) & ones(width);
}

// The program's only configuration writes are discovery's sizing of the BAR
// registers, which the copy answers. Nothing reaches a device's
// configuration space: any other register is refused.
void config_write(uint16_t locator, uint32_t reg, int width, uint32_t value) {
    Function* f = selected_function(locator);
    if (f == nullptr || reg + static_cast<uint32_t>(width) > 256) return;
    if (is_bar_register(reg)) return bar_write(*f, reg, width, value);
    if (s_WriteRefused) return;
    s_WriteRefused = true;
    fflush(stdout);
    fprintf(stderr, "ksflash: configuration register 0x%02X of %s is not the program's to write: not written\n",
            static_cast<unsigned>(reg), location_of(*f));
}

// Mechanism #1: the address register picks the function and register.
uint16_t cf8_locator() { return static_cast<uint16_t>((s_ConfigAddress >> 8) & 0xFFFF); }

// ---- the BARs of claimed adapters ----

// An access outside the claimed windows. Inside a BAR of a claimed adapter
// that the program may not use, it says which and why and ends the run:
// nothing the adapter's driver code then does could work. Anywhere else it
// is said once and not served: reads give all ones, as from an address
// nothing decodes.
void refuse(uint32_t address, bool io) {
    if (s_Stopping) return;
    for (int i = 0; i < s_Count; ++i) {
        const Function& f = s_Functions[i];
        for (int b = 0; f.claimed && b < 6; ++b) {
            const Bar& bar = f.bars[b];
            const uint64_t named = bar.unusable == MOVED ? bar.held : bar.start;
            if (bar.size == 0 || bar.io != io || bar.unusable == nullptr || address < named || address - named >= bar.size)
                continue;
            if (bar.unusable != MOVED) stop_run("BAR%d of %s %s: not reached", b, location_of(f), bar.unusable);
            stop_run("BAR%d of %s holds 0x%llX where the firmware put it at 0x%llX: not reached", b, location_of(f),
                     static_cast<unsigned long long>(bar.held), static_cast<unsigned long long>(bar.start));
        }
    }
    if (s_Refused) return;
    s_Refused = true;
    fflush(stdout);
    fprintf(stderr, "ksflash: %s 0x%08X is in no BAR of an adapter in use: not accessed\n", io ? "port" : "address",
            static_cast<unsigned>(address));
}

// The bytes of a physical address, or null when no claimed memory window
// holds all of them.
volatile uint8_t* memory_at(uint32_t address, int width) {
    if (s_Stopping || claimed_window(address, static_cast<uint32_t>(width), false) == nullptr) {
        refuse(address, false);
        return nullptr;
    }
    return reinterpret_cast<volatile uint8_t*>(uintptr_t{address});
}

uint32_t physical(PcSegment seg, uint32_t offset) { return (static_cast<uint32_t>(s_Selectors[seg & 3]) << 4) + offset; }

bool device_port(uint16_t port, int width) {
    if (!s_Stopping && claimed_window(port, static_cast<uint32_t>(width), true) != nullptr) return true;
    refuse(port, true);
    return false;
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
constexpr uint64_t MODE3_COUNTS_PER_SECOND = 2 * 1193182;

uint64_t time_stamp() {
    uint32_t low, high;
    asm volatile("rdtsc" : "=a"(low), "=d"(high));
    return uint64_t{high} << 32 | low;
}

// Channel 0 as a PC BIOS leaves it: mode 3 with the full reload, counting
// down by 2 at 1.193182 MHz. The firmware owns the real timer; the
// time-stamp counter gives the same count without touching it. Stall waits
// at least as long as asked, so the counter's rate is taken too high, if
// anything, and every wait lasts at least as long as on the PC.
uint16_t timer_count() {
    static uint64_t origin = 0, scale = 0;  // counts per tick, times 2^32
    if (scale == 0) {
        constexpr uint32_t MEASURE_US = 20000;
        origin = time_stamp();
        g_EfiBoot->Stall(MEASURE_US);
        const uint64_t ticks_per_second = (time_stamp() - origin) * (1000000 / MEASURE_US);
        scale = ticks_per_second != 0 ? (MODE3_COUNTS_PER_SECOND << 32) / ticks_per_second : 1;
    }
    const uint64_t counts = static_cast<uint64_t>((static_cast<unsigned __int128>(time_stamp() - origin) * scale) >> 32);
    return static_cast<uint16_t>(0u - counts);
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
    if (port == IO_DELAY_PORT) return;  // the delay is the counter's business here
    device_out(port, width, value);
}

// ---- claims ----

// The name a driver gives itself, or a stand-in.
void driver_name(EFI_HANDLE agent, char* name, size_t size) {
    static CHAR8 english[] = "en", english_iso639_2[] = "eng";  // the two protocols' codes
    CHAR16* text = nullptr;
    if (auto* names = efi_protocol<EFI_COMPONENT_NAME2_PROTOCOL>(agent, EFI_COMPONENT_NAME2_PROTOCOL_GUID))
        names->GetDriverName(names, english, &text);
    if (text == nullptr) {
        if (auto* names = efi_protocol<EFI_COMPONENT_NAME_PROTOCOL>(agent, EFI_COMPONENT_NAME_PROTOCOL_GUID))
            names->GetDriverName(names, english_iso639_2, &text);
    }
    if (text == nullptr) text = efi_text(u"without a name");
    size_t n = 0;
    for (; text[n] != 0 && n + 1 < size; ++n) name[n] = text[n] < 0x80 ? static_cast<char>(text[n]) : '?';
    name[n] = 0;
}

// The driver that manages a function (opened its PciIo by driver), in
// name; false when none does.
bool driver_of(const Function& f, char* name, size_t size) {
    EFI_GUID guid = EFI_PCI_IO_PROTOCOL_GUID;
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* entries = nullptr;
    UINTN count = 0;
    if (EFI_ERROR(g_EfiBoot->OpenProtocolInformation(f.handle, &guid, &entries, &count))) return false;
    bool found = false;
    for (UINTN e = 0; e < count && !found; ++e) {
        found = (entries[e].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0;
        if (found) driver_name(entries[e].AgentHandle, name, size);
    }
    g_EfiBoot->FreePool(entries);
    return found;
}

// The firmware's settings of each claimed function, as they were.
void restore_attributes() {
    for (int i = 0; i < s_Count; ++i) {
        Function& f = s_Functions[i];
        if (f.attributes_saved) f.pci->Attributes(f.pci, EfiPciIoAttributeOperationSet, f.attributes, nullptr);
        f.attributes_saved = false;
    }
}

// The adapter decodes its BARs by the firmware's own means while the
// program works on it; its settings go back at the end of the run.
void enable_decoding(Function& f) {
    uint64_t wanted = 0;
    for (const Bar& bar : f.bars) {
        if (bar.size != 0 && bar.unusable == nullptr) wanted |= bar.io ? EFI_PCI_IO_ATTRIBUTE_IO : EFI_PCI_IO_ATTRIBUTE_MEMORY;
    }
    uint64_t supported = 0;
    if (EFI_ERROR(f.pci->Attributes(f.pci, EfiPciIoAttributeOperationGet, 0, &f.attributes)) ||
        EFI_ERROR(f.pci->Attributes(f.pci, EfiPciIoAttributeOperationSupported, 0, &supported)))
        return;
    wanted &= supported & ~f.attributes;
    if (wanted == 0) return;
    static bool registered = false;
    if (!registered) registered = atexit(restore_attributes) == 0;
    f.attributes_saved = f.pci->Attributes(f.pci, EfiPciIoAttributeOperationEnable, wanted, nullptr) == EFI_SUCCESS;
}

}  // namespace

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

// The processor runs in long mode under the firmware: CR0 reads with
// protection on, and the switches of flat real mode are refused. No CR0
// bit is ever written.
uint32_t pc_read_cr0() { return 1; }
int pc_write_cr0(uint32_t) { return -1; }
int pc_load_gdtr(const uint8_t*) { return -1; }
uint32_t pc_linear_address(const void*, uint32_t) { return 0; }

// The firmware keeps its interrupts. Its timer handlers touch no adapter
// that no UEFI driver manages, and one that a driver manages is reached only
// after the question of pc_claim_pci_function. A raised TPL would stop
// nothing more, and the write run still needs the file and console
// services (its journal, its progress) that a raised TPL forbids.
void pc_disable_interrupts() {}
void pc_enable_interrupts() {}

// Flat real mode has nothing to do here: memory is mapped one to one, so
// there is no virtual-8086 monitor to look for and no A20 gate (the
// firmware runs with it open; the keyboard controller is its driver's).
int in_v86_mode() { return 0; }
void enable_a20() {}
void enter_unreal_mode() {}

int32_t pc_select_pci_domain(int index) {
    start();
    if (index < 0 || index >= s_DomainCount) return -1;
    s_Selected = index;
    return static_cast<int32_t>(s_Domains[index]);
}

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
    return efi_read_key();
}

// A UEFI driver that manages the function, or another function of its slot
// (the firmware's storage driver of the disks behind it), runs its own
// timers and requests on the adapter; the program's probe writes the
// adapter's registers (the processor's access to its flash, the chip's
// status) under its feet. With any of them the user is asked. A claimed
// adapter's usable BARs are then served, and only they.
int pc_claim_pci_function(uint32_t domain, uint8_t bus, uint8_t devfn) {
    Function* f = function_at(domain, static_cast<uint16_t>(bus << 8 | devfn));
    if (f == nullptr) return -1;
    if (f->claimed) return 0;
    const uint16_t device = static_cast<uint16_t>(bridge_read(*f, 2, 2));
    char at[PCI_LOCATION_SIZE], locations[8][PCI_LOCATION_SIZE], names[8][64];
    snprintf(at, sizeof at, "%s", location_of(*f));
    SlotDriver drivers[8];
    int driven = 0;
    for (int fn = 0; fn < 8; ++fn) {
        const Function* g = function_at(domain, static_cast<uint16_t>(bus << 8 | (devfn & ~7) | fn));
        if (g == nullptr || !driver_of(*g, names[driven], sizeof names[driven])) continue;
        snprintf(locations[driven], sizeof locations[driven], "%s", location_of(*g));
        drivers[driven] = {g == f ? nullptr : locations[driven], names[driven]};
        ++driven;
    }
    if (ask_about_drivers(device, at, "the UEFI driver", drivers, driven) != 0) return -1;
    look_at(*f);
    f->claimed = true;
    enable_decoding(*f);
    for (int b = 0; b < 6; ++b) {
        const Bar& bar = f->bars[b];
        if (bar.size == 0 || bar.unusable != nullptr) continue;
        claim_window({.start = static_cast<uint32_t>(bar.start),
                      .size = static_cast<uint32_t>(bar.size),
                      .io = bar.io,
                      .bar = static_cast<uint8_t>(b),
                      .owner = static_cast<uint16_t>(f - s_Functions)});
    }
    return 0;
}
