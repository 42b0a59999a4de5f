// Binds the seam to the UEFI shell: the firmware's view of the PCI bus.
//
// The functions are the ones the firmware's PCI driver lists (its PciIo
// handles, segment 0); their configuration space is read through the root
// bridge that covers their bus, whether the program asks through mechanism
// #1 or the BIOS services. The BAR registers are answered from a copy and
// never written. Flat memory and ports reach only the BARs of the adapters
// the program claimed, directly: the firmware maps memory one to one and
// runs the program at the processor's highest privilege. The timer's count
// comes from the time-stamp counter, measured against the firmware's Stall.
// The firmware owns the processor in long mode: there is no real mode to
// leave, no A20 gate to open and no CR0 to change.
#include "platform/pc.h"

#include <cstdio>
#include <cstdlib>

#include "base/output.h"
#include "platform/flat.h"
#include "uefi/efi.h"

namespace {

constexpr int MAX_FUNCTIONS = 256;  // more are not seen
constexpr int MAX_BRIDGES = 8;
constexpr uint32_t CONFIG_ENABLE = 0x80000000u;

struct Bar {
    uint64_t start;
    uint64_t size;  // 0: not implemented or not assigned
    bool io;
};

struct Function {
    uint16_t locator;  // bus << 8 | devfn
    char name[16];     // 0000:BB:DD.F
    EFI_HANDLE handle;
    EFI_PCI_IO_PROTOCOL* pci;
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* bridge;
    Bar bars[6];
    uint32_t shadow[6];  // what the BAR registers answer; see bar_write
    bool shadow_read;
    bool claimed;
    bool attributes_saved;
    uint64_t attributes;  // as the firmware had them, put back at the end
};

struct Bridge {
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* io;
    uint32_t first_bus, last_bus;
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
const Bar* s_LastBar = nullptr;
uint32_t s_ConfigAddress = 0;
uint16_t s_Selectors[4];
uint16_t s_TimerLatch = 0;
bool s_TimerHighNext = false;
bool s_Refused = false;

// One refusal is said; the rest would only repeat it. Reads of what is not
// reached give all ones, as from an address nothing decodes.
void refuse(const char* what, uint32_t address) {
    if (s_Refused) return;
    s_Refused = true;
    fflush(stdout);
    fprintf(stderr, "ksflash: %s 0x%08X is in no BAR of a claimed adapter: not accessed\n", what, (unsigned)address);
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
        if (io == nullptr || io->SegmentNumber != 0 || s_BridgeCount == MAX_BRIDGES ||
            EFI_ERROR(io->Configuration(io, &resources)))
            return;
        each_space(resources, [io](const AddressSpace& space) {
            if (space.type == SPACE_BUS && s_BridgeCount < MAX_BRIDGES)
                s_Bridges[s_BridgeCount++] = {io, uint32_t(space.minimum), uint32_t(space.maximum)};
        });
    });
}

EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* bridge_of(uint32_t bus) {
    for (int i = 0; i < s_BridgeCount; ++i) {
        if (bus >= s_Bridges[i].first_bus && bus <= s_Bridges[i].last_bus) return s_Bridges[i].io;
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
                f.bars[b] = {space.minimum, space.size, space.type == SPACE_IO};
        });
        g_EfiBoot->FreePool(resources);  // made for the caller
    }
}

void start() {
    if (s_Started) return;
    s_Started = true;
    list_bridges();
    int unseen = 0;
    each_handle(EFI_PCI_IO_PROTOCOL_GUID, [&unseen](EFI_HANDLE handle) {
        auto* pci = efi_protocol<EFI_PCI_IO_PROTOCOL>(handle, EFI_PCI_IO_PROTOCOL_GUID);
        UINTN segment, bus, device, function;
        if (pci == nullptr || EFI_ERROR(pci->GetLocation(pci, &segment, &bus, &device, &function))) return;
        // A locator has no room for a segment: functions outside the first
        // cannot be named by the program.
        EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* bridge = bridge_of(uint32_t(bus));
        if (segment != 0 || bus > 255 || device > 31 || function > 7 || bridge == nullptr || s_Count == MAX_FUNCTIONS) {
            ++unseen;
            return;
        }
        // Kept in locator order, for the search.
        const uint16_t locator = static_cast<uint16_t>(bus << 8 | device << 3 | function);
        int at = s_Count++;
        for (; at > 0 && s_Functions[at - 1].locator > locator; --at) s_Functions[at] = s_Functions[at - 1];
        Function& f = s_Functions[at];
        f = Function{};
        f.locator = locator;
        snprintf(f.name, sizeof f.name, "0000:%02x:%02x.%x", unsigned(bus), unsigned(device), unsigned(function));
        f.handle = handle;
        f.pci = pci;
        f.bridge = bridge;
        read_resources(f);
    });
    if (unseen > 0) {
        fflush(stdout);
        fprintf(stderr, "ksflash: %d PCI functions outside segment 0 or past the first %d are not seen\n", unseen,
                MAX_FUNCTIONS);
    }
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

uint32_t bridge_read(const Function& f, uint32_t reg, int width) {
    const uint64_t address = uint64_t(f.locator >> 8) << 24 | uint64_t((f.locator >> 3) & 31) << 16 |
                             uint64_t(f.locator & 7) << 8 | reg;
    const auto kind = width == 1 ? EfiPciIoWidthUint8 : width == 2 ? EfiPciIoWidthUint16 : EfiPciIoWidthUint32;
    uint32_t value = ones(width);
    if (EFI_ERROR(f.bridge->Pci.Read(f.bridge, kind, address, 1, &value))) return ones(width);
    return value & ones(width);
}

// The BAR registers are answered from a copy that behaves as the device's
// own would: a written value reads back with the bits below the size
// cleared and the type bits kept. The device's registers are never written:
// the firmware's PCI driver assigned them and a UEFI driver of the function
// uses them.
void load_shadow(Function& f) {
    if (f.shadow_read) return;
    f.shadow_read = true;
    for (int b = 0; b < 6; ++b) f.shadow[b] = bridge_read(f, 0x10 + 4 * b, 4);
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
    if (!is_bar_register(reg)) return bridge_read(*f, reg, width);
    load_shadow(*f);
    return (f->shadow[(reg - 0x10) / 4] >> ((reg & 3) * 8)) & ones(width);
}

// The program writes no configuration register but the BARs' while it
// sizes them; anything else goes nowhere.
void config_write(uint16_t locator, uint32_t reg, int width, uint32_t value) {
    Function* f = function_at(locator);
    if (f != nullptr && is_bar_register(reg) && reg + static_cast<uint32_t>(width) <= 0x28)
        bar_write(*f, reg, width, value);
}

// Mechanism #1: the address register picks the function and register.
uint16_t cf8_locator() { return static_cast<uint16_t>((s_ConfigAddress >> 8) & 0xFFFF); }

// ---- the BARs of claimed adapters ----

const Bar* claimed_bar(uint64_t address, int width, bool io) {
    start();
    if (s_LastBar != nullptr && s_LastBar->io == io && address - s_LastBar->start + width <= s_LastBar->size)
        return s_LastBar;
    for (int i = 0; i < s_Count; ++i) {
        if (!s_Functions[i].claimed) continue;
        for (const Bar& bar : s_Functions[i].bars) {
            if (bar.size != 0 && bar.io == io && address >= bar.start && address - bar.start + width <= bar.size)
                return s_LastBar = &bar;
        }
    }
    return nullptr;
}

// The byte of a physical address, or null when no claimed memory BAR holds it.
volatile uint8_t* memory_at(uint32_t address, int width) {
    if (claimed_bar(address, width, false) == nullptr) {
        refuse("address", address);
        return nullptr;
    }
    return reinterpret_cast<volatile uint8_t*>(uintptr_t{address});
}

uint32_t physical(PcSegment seg, uint32_t offset) { return (static_cast<uint32_t>(s_Selectors[seg & 3]) << 4) + offset; }

uint32_t device_in(uint16_t port, int width) {
    if (claimed_bar(port, width, true) == nullptr) {
        refuse("port", port);
        return ones(width);
    }
    uint32_t value = 0;
    switch (width) {
    case 1: asm volatile("inb %w1, %b0" : "=a"(value) : "Nd"(port)); break;
    case 2: asm volatile("inw %w1, %w0" : "=a"(value) : "Nd"(port)); break;
    default: asm volatile("inl %w1, %k0" : "=a"(value) : "Nd"(port)); break;
    }
    return value & ones(width);
}

void device_out(uint16_t port, int width, uint32_t value) {
    if (claimed_bar(port, width, true) == nullptr) return refuse("port", port);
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

// Says so for every function of the slot that a UEFI driver manages (opened
// its PciIo by driver); true when there is one.
bool tell_drivers(const Function& f, uint16_t device) {
    bool driven = false;
    for (int i = 0; i < s_Count; ++i) {
        const Function& g = s_Functions[i];
        if ((g.locator & ~7) != (f.locator & ~7)) continue;
        EFI_GUID guid = EFI_PCI_IO_PROTOCOL_GUID;
        EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* entries = nullptr;
        UINTN count = 0;
        if (EFI_ERROR(g_EfiBoot->OpenProtocolInformation(g.handle, &guid, &entries, &count))) continue;
        for (UINTN e = 0; e < count; ++e) {
            if (!(entries[e].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER)) continue;
            char name[64];
            driver_name(entries[e].AgentHandle, name, sizeof name);
            print("Adapter %4.4X at %s is driven by the UEFI driver %s.\n", device, g.name, name);
            driven = true;
        }
        g_EfiBoot->FreePool(entries);
    }
    return driven;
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
        if (bar.size != 0) wanted |= bar.io ? EFI_PCI_IO_ATTRIBUTE_IO : EFI_PCI_IO_ATTRIBUTE_MEMORY;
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

// A UEFI driver that manages the function (the firmware's storage driver of
// the disks behind it) runs its own timers and requests on the adapter;
// the program's probe writes the adapter's registers (the processor's
// access to its flash, the chip's status) under its feet. Only a claimed
// function's BARs are reached.
int pc_claim_pci_function(uint8_t bus, uint8_t devfn) {
    Function* f = function_at(static_cast<uint16_t>(bus << 8 | devfn));
    if (f == nullptr) return -1;
    if (f->claimed) return 0;
    const uint16_t device = static_cast<uint16_t>(config_read(f->locator, 2, 2));
    if (tell_drivers(*f, device)) {
        print("Reaching its flash while that driver runs can hang the adapter and the disks behind it.\n");
        print("Press Capital \"Y\" to go on with it, other to leave it alone..\n");
        if (pc_read_key() != 'Y') {
            print("Adapter %4.4X at %s left alone.\n", device, f->name);
            return -1;
        }
    }
    // A BAR above 4 GiB has no 32-bit address the program could name.
    for (int b = 0; b < 6; ++b) {
        Bar& bar = f->bars[b];
        if (bar.size != 0 && bar.start + bar.size > 0x100000000ull) {
            fflush(stdout);
            fprintf(stderr, "ksflash: BAR%d of %s lies above 4 GiB: not accessed\n", b, f->name);
            bar.size = 0;
        }
    }
    f->claimed = true;
    enable_decoding(*f);
    return 0;
}
