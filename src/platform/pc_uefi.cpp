// Binds the seam to the UEFI shell: the firmware's view of the PCI bus.
//
// The functions are the ones the firmware's PCI driver lists (its PciIo
// handles), a PCI domain per segment; their configuration space is read
// through the root bridge that covers their segment and bus, whether the
// program asks through mechanism #1 or the BIOS services. The BAR registers
// are answered from a copy and never written. Flat memory and ports reach
// only the claimed windows (platform/claimed.h) of the adapters discovery
// claimed, directly: the firmware maps memory one to one and runs the
// program at the processor's highest privilege. The timer's count comes
// from the time-stamp counter, measured against the firmware's Stall.
// The firmware owns the processor in long mode: there is no real mode to
// leave, no A20 gate to open and no CR0 to change. The seam's ports, memory
// and processor calls are platform/hosted.cpp's, on top of the hosted_*
// functions here.
#include "platform/pc.h"

#include <cstdio>
#include <cstdlib>

#include "base/globals.h"
#include "base/output.h"
#include "platform/claimed.h"
#include "platform/driver_question.h"
#include "platform/hosted.h"
#include "platform/pci.h"
#include "uefi/efi.h"

const char g_PcKind[] = "uefi";

namespace {

constexpr int MAX_FUNCTIONS = 256;
constexpr int MAX_BRIDGES = 16;
constexpr int MAX_DOMAINS = MAX_BRIDGES;

struct Bar {
    uint64_t start;        // where the firmware put it
    uint64_t size;         // 0: not implemented or not assigned
    bool io;
    bool wide;             // a 64-bit memory BAR: the next register holds its upper half
    const char* unusable;  // why the program may not reach it, or null
    uint64_t held;         // the register's address, where it is not the firmware's
};

struct Function {
    uint32_t domain;   // the root bridge's segment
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

const char* location_of(const Function& f) {
    static char text[PCI_LOCATION_SIZE];
    return pci_location_text(text, f.domain, static_cast<uint8_t>(f.locator >> 8), static_cast<uint8_t>(f.locator));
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
                f.bars[b] = {space.minimum, space.size, space.type == SPACE_IO, false, nullptr, 0};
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
        EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* bridge = bridge_of(segment, bus);
        if (bus > 255 || device > 31 || function > 7 || bridge == nullptr || segment > 0xFFFFFFFFu) return;
        if (s_Count == MAX_FUNCTIONS) {
            ++unseen;
            return;
        }
        // Kept in order, for the search.
        const uint64_t key = function_key(uint32_t(segment), static_cast<uint16_t>(bus << 8 | device << 3 | function));
        int at = s_Count++;
        for (; at > 0 && function_key(s_Functions[at - 1].domain, s_Functions[at - 1].locator) > key; --at)
            s_Functions[at] = s_Functions[at - 1];
        Function& f = s_Functions[at];
        f = Function{};
        f.domain = uint32_t(segment);
        f.locator = static_cast<uint16_t>(key);
        f.handle = handle;
        f.pci = pci;
        f.bridge = bridge;
        read_resources(f);
    });
    if (unseen > 0) say_unseen_functions(s_Count + unseen, MAX_FUNCTIONS);
    // Every segment that holds a function, in order; bridges are fewer than
    // the table holds.
    for (int i = 0; i < s_Count; ++i) {
        if (s_DomainCount == 0 || s_Domains[s_DomainCount - 1] != s_Functions[i].domain)
            s_Domains[s_DomainCount++] = s_Functions[i].domain;
    }
}

Function* function_at(uint32_t domain, uint16_t locator) {
    start();
    return find_function(s_Functions, s_Count, domain, locator);
}

Function* selected_function(uint16_t locator) {
    start();
    return s_Selected < s_DomainCount ? function_at(s_Domains[s_Selected], locator) : nullptr;
}

uint32_t device_config_read(const Function& f, uint32_t reg, int width) {
    const uint64_t address = uint64_t(f.locator >> 8) << 24 | uint64_t((f.locator >> 3) & 31) << 16 |
                             uint64_t(f.locator & 7) << 8 | reg;
    const auto kind = width == 1 ? EfiPciIoWidthUint8 : width == 2 ? EfiPciIoWidthUint16 : EfiPciIoWidthUint32;
    uint32_t value = width_ones(width);
    if (EFI_ERROR(f.bridge->Pci.Read(f.bridge, kind, address, 1, &value))) return width_ones(width);
    return value & width_ones(width);
}

// The BARs against their registers, once per function, and the copy of the
// registers that the program reads. A BAR whose register names another
// place than the firmware's, or that lies above 4 GiB, where no 32-bit
// address of the program reaches it, is not served.
void look_at(Function& f) {
    if (f.looked_at) return;
    f.looked_at = true;
    for (int b = 0; b < 6; ++b) f.shadow[b] = device_config_read(f, 0x10 + 4 * b, 4);
    for (int b = 0; b < 6; ++b) {
        Bar& bar = f.bars[b];
        if (bar.size == 0) continue;
        bar.wide = !bar.io && (f.shadow[b] & 0x6) == 0x4 && b < 5;
        const uint64_t held = (bar.wide ? uint64_t{f.shadow[b + 1]} << 32 : 0) | (f.shadow[b] & (bar.io ? ~0x3u : ~0xFu));
        if (held != bar.start) {
            bar.unusable = BAR_MOVED;
            bar.held = held;
        } else if (bar.start + bar.size > 0x100000000ull) {
            bar.unusable = "lies above 4 GiB, where the program cannot name it";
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

// ---- the BARs of claimed adapters ----

// An access outside the claimed windows: inside a BAR of a claimed adapter
// that the program may not use, where its register names it, the end of
// the run; anywhere else refused.
void refuse(uint32_t address, bool io) {
    if (hosted_stopping()) return;
    for (int i = 0; i < s_Count; ++i) {
        const Function& f = s_Functions[i];
        for (int b = 0; f.claimed && b < 6; ++b) {
            const Bar& bar = f.bars[b];
            const uint64_t named = bar.unusable == BAR_MOVED ? bar.held : bar.start;
            if (bar.size == 0 || bar.io != io || bar.unusable == nullptr || address < named || address - named >= bar.size)
                continue;
            stop_at_unusable_bar(bar, b, location_of(f), "firmware");
        }
    }
    refuse_unclaimed_access(address, io);
}

}  // namespace

// The bytes of a physical address, or null when no claimed memory window
// holds all of them.
volatile uint8_t* hosted_memory_at(uint32_t address, int width) {
    if (hosted_stopping() || claimed_window(address, static_cast<uint32_t>(width), false) == nullptr) {
        refuse(address, false);
        return nullptr;
    }
    return reinterpret_cast<volatile uint8_t*>(uintptr_t{address});
}

bool hosted_device_port(uint16_t port, int width) {
    if (!hosted_stopping() && claimed_window(port, static_cast<uint32_t>(width), true) != nullptr) return true;
    refuse(port, true);
    return false;
}

namespace {

// ---- the timer ----

constexpr uint64_t MODE3_COUNTS_PER_SECOND = 2 * 1193182;

uint64_t time_stamp() {
    uint32_t low, high;
    asm volatile("rdtsc" : "=a"(low), "=d"(high));
    return uint64_t{high} << 32 | low;
}

}  // namespace

// Channel 0 as a PC BIOS leaves it. The firmware owns the real timer; the
// time-stamp counter gives the same count without touching it. Stall waits
// at least as long as asked, so the counter's rate is taken too high, if
// anything, and every wait lasts at least as long as on the PC.
uint16_t hosted_timer_count() {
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

namespace {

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
        if (bar.size != 0 && bar.unusable == nullptr)
            wanted |= bar.io ? EFI_PCI_IO_ATTRIBUTE_IO : EFI_PCI_IO_ATTRIBUTE_MEMORY;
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

int32_t pc_select_pci_domain(int index) {
    start();
    if (index < 0 || index >= s_DomainCount) return -1;
    s_Selected = index;
    return static_cast<int32_t>(s_Domains[index]);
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
    const uint16_t device = static_cast<uint16_t>(device_config_read(*f, 2, 2));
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
