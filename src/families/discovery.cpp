// Adapter discovery and the shutdown of every flash at program end.
#include "families/discovery.h"

#include <cstdio>
#include <cstring>

#include "families/family.h"
#include "base/buffers.h"
#include "base/globals.h"
#include "base/output.h"
#include "base/run.h"
#include "platform/pc.h"
#include "platform/pci.h"


// Searched in this order for every device identifier.
static constexpr uint32_t kVendorIds[2] = {FIRST_VENDOR_ID, SECOND_VENDOR_ID};

const DeviceEntry* device_table_entry(int i) {
    if (i < 0 || i > g_DeviceTableLength) return nullptr;
    return &g_DeviceTable[i];
}

namespace {

// I/O spaces keep two type bits, memory spaces four.
uint32_t bar_address_bits(uint32_t v) { return (v & 1u) ? v & ~0x3u : v & ~0xFu; }

}  // namespace

int pci_fill_adapter(AdapterInfo* adapter, uint16_t device, int index, uint16_t vendor, PciBus* seen) {
    int loc = pci_find_device(vendor, device, index, seen);
    if (loc == -1) return -1;
    adapter->domain = static_cast<uint32_t>(pc_select_pci_domain(loc >> 16));
    adapter->device_id = device;
    adapter->vendor_id = vendor;
    adapter->bus = static_cast<uint8_t>(loc >> 8);
    adapter->devfn = static_cast<uint8_t>(loc & 0xFF);
    const uint8_t bus = adapter->bus;
    const uint8_t devfn = adapter->devfn;

    // Each register is sized and restored before the next is touched; a
    // 64-bit pair is sized as two registers.
    for (int b = 0; b < 6; ++b) {
        const uint16_t reg = static_cast<uint16_t>(0x10 + 4 * b);
        uint32_t v = 0;
        pci_read32(bus, devfn, reg, &v);
        adapter->bar[b] = bar_address_bits(v);
        uint32_t s = 0;
        pci_write32(bus, devfn, reg, 0xFFFFFFFFu);
        pci_read32(bus, devfn, reg, &s);
        pci_write32(bus, devfn, reg, v);
        adapter->bar_size[b] = ~bar_address_bits(s) + 1u;
    }
    pci_read32(bus, devfn, 0x30, &adapter->rom_bar);
    pci_read32(bus, devfn, 0x08, &adapter->class_rev);
    pci_read32(bus, devfn, 0x0C, &adapter->header_dword);
    return 0;
}

namespace {

// The functions of one device identifier under one vendor identifier, in
// PCI search order.
void scan_vendor(uint16_t device_id, uint16_t vendor, Discovery* seen, PciBus* bus) {
    int i = g_AdapterCount;
    int j = 0;  // match index of the PCI search
    bool stop = false;
    while (i < MAX_ADAPTERS && !stop) {
        AdapterInfo* rec = &g_AdapterTable[i];
        std::memset(rec, 0, sizeof *rec);
        if (pci_fill_adapter(rec, device_id, j, vendor, bus) != 0) break;
        const Family* row = family_for(rec->device_id);
        if (row == nullptr) break;
        const int keep = row->keep_function == nullptr ? KEEP_FUNCTION : row->keep_function(rec, seen);
        if (keep & LAST_FUNCTION) stop = true;
        if ((keep & (KEEP_FUNCTION | KEEP_DOWN)) == 0) {
            std::memset(rec, 0, sizeof *rec);
            ++j;
            continue;
        }
        if (attach_flash_ops(rec) != 0) break;
        FlashInfo* fi = alloc_flash_info();
        if (fi == nullptr) {
            print("Max Flash supported reached!!\n");
            break;
        }
        fi->chip_select = row->chip_select;
        if (keep & KEEP_DOWN) {
            // The record only shows the adapter is there.
            rec->interface_down = 1;
            ++i;
            ++j;
            continue;
        }
        // Bringing the interface up writes its registers: a function that
        // the operating system's driver drives stays down unless the user
        // agrees, counted and listed without its flash.
        if (pc_claim_pci_function(rec->domain, rec->bus, rec->devfn) != 0) {
            rec->left_alone = 1;
            run_begin(i, ASKED_NOTHING);
            run_settle(4);  // the question said so, and was declined
            free_flash_info(fi);
            ++i;
            ++j;
            continue;
        }
        if (rec->ops.op_probe(rec, nullptr) != 0) {
            print("Flash interface hardware initial failed!!\n");
            break;
        }
        if (mode_is(MODE_RESET)) {
            if (rec->ops.op_reset != nullptr) rec->ops.op_reset(rec);
            print("reset target device!!\n");
        }
        if (row->pre_probe != nullptr) row->pre_probe(rec);
        const int probed = row->caps & CAP_STAGED ? -1 : rec->ops.op_probe(rec, fi);
        if (probed == 0 && row->post_probe != nullptr) row->post_probe(rec, fi);
        if (probed == 0) {
            rec->flash[rec->flash_count++] = fi;
        } else {
            // A controller that never answers failed, whatever was asked.
            if (probed == PROBE_NO_ANSWER) {
                rec->silent = 1;
                run_begin(i, ASKED_NOTHING);
                run_working();
                run_settle(1);
            }
            free_flash_info(fi);
        }
        sort_adapter_flashes(rec);
        rec->work_buffer = g_WorkBuffer;
        rec->work_buffer_size = WORK_BUFFER_SIZE;
        ++i;
        ++j;
    }
    g_AdapterCount = uint8_t(i);
}

// A device identifier may be there under both vendor identifiers: each
// vendor's functions are adapters of their own, the first vendor's first.
void scan_device(uint16_t device_id, Discovery* seen, PciBus* bus) {
    for (uint32_t vendor : kVendorIds) scan_vendor(device_id, uint16_t(vendor), seen, bus);
}

}  // namespace

void discover_adapters() {
    g_AdapterCount = 0;
    Discovery seen{};
    // The functions on the bus stay the same while discovery runs.
    PciBus bus;
    bus.state = BUS_UNREAD;
    for (int i = 0;; ++i) {
        const DeviceEntry* entry = device_table_entry(i);
        if (entry == nullptr || entry->family == 0) break;
        scan_device(entry->device_id, &seen, &bus);
    }
    if (seen.ahci_mode) {
        for (int i = 0; i < g_AdapterCount; ++i) g_AdapterTable[i].ahci_mode = 1;
        std::fputs("Current mode is AHCI mode.\n", stdout);
    }
}

namespace {

int count_records(uint8_t AdapterInfo::*flag) {
    int n = 0;
    for (int i = 0; i < g_AdapterCount; ++i) n += g_AdapterTable[i].*flag;
    return n;
}

}  // namespace

int adapters_left_alone() { return count_records(&AdapterInfo::left_alone); }

int adapters_silent() { return count_records(&AdapterInfo::silent); }

int shutdown_flashes() {
    int result = 0;
    for (int i = 0; i < g_AdapterCount; ++i) {
        AdapterInfo* a = &g_AdapterTable[i];
        if (a->ops.op_close == nullptr) continue;
        while (a->flash_count > 0) {
            FlashInfo* f = a->flash[--a->flash_count];
            if (a->ops.op_close(a, f) != 0) result = -1;
            if (mode_is(MODE_VERBOSE)) print("-------Shutdown flash id %8.1lX-------\n", (unsigned long)f->flash_id);
        }
        if (a->ops.op_close(a, nullptr) != 0) result = -1;
    }
    return result;
}
