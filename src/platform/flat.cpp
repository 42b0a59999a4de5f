// A20 through the keyboard controller, flat real mode and the flat accessors.
#include "platform/flat.h"

#include "base/globals.h"
#include "base/output.h"
#include "platform/pc.h"

namespace {

constexpr uint16_t KBC_DATA = 0x60;
constexpr uint16_t KBC_STATUS = 0x64;
constexpr uint8_t KBC_OUTPUT_FULL = 0x01;
constexpr uint8_t KBC_INPUT_FULL = 0x02;
constexpr uint8_t A20_GATE = 0x02;

// A controller answers within microseconds; after this many passes of 65536
// status reads (about a second of port reads) it never will.
constexpr int KBC_WAIT_PASSES = 16;

// Waits until (status & bit) == wanted. A dead controller would hang the
// machine with interrupts off, so it is reported and the run stops.
void kbc_wait(uint8_t bit, uint8_t wanted) {
    for (int pass = 0; pass < KBC_WAIT_PASSES; ++pass) {
        for (uint32_t reads = 0; reads < 65536; ++reads) {
            if ((pc_in8(KBC_STATUS) & bit) == wanted) return;
        }
    }
    pc_enable_interrupts();
    print("Keyboard controller does not respond, cannot open the A20 line.\n");
    exit_program(1);
}

void kbc_wait_input_empty() { kbc_wait(KBC_INPUT_FULL, 0); }
void kbc_wait_output_full() { kbc_wait(KBC_OUTPUT_FULL, KBC_OUTPUT_FULL); }

// Null descriptor, then selector 0x08: 4 GiB writable data. Only its limit
// matters; every segment register is reloaded in real mode afterwards.
alignas(8) const uint8_t s_EntryDescriptors[16] = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0xFF, 0xFF, 0x00, 0x00, 0x00, 0x92, 0xCF, 0xFF,
};

constexpr uint16_t FLAT_SELECTOR = 0x08;

}  // namespace

int in_v86_mode() { return static_cast<int>(pc_read_cr0() & 1u); }

void enable_a20() {
    pc_disable_interrupts();
    kbc_wait_input_empty();
    pc_out8(KBC_STATUS, 0xAD);  // disable keyboard
    kbc_wait_input_empty();
    pc_out8(KBC_STATUS, 0xD0);  // read output port
    kbc_wait_output_full();
    uint8_t port = pc_in8(KBC_DATA);
    kbc_wait_input_empty();
    pc_out8(KBC_STATUS, 0xD1);  // write output port
    kbc_wait_input_empty();
    pc_out8(KBC_DATA, static_cast<uint8_t>(port | A20_GATE));
    kbc_wait_input_empty();
    pc_out8(KBC_STATUS, 0xAE);  // enable keyboard
    kbc_wait_input_empty();
}

void enter_unreal_mode() {
    uint32_t base = pc_linear_address(s_EntryDescriptors, sizeof s_EntryDescriptors);
    const uint8_t gdtr[6] = {
        0x10, 0x00,
        static_cast<uint8_t>(base), static_cast<uint8_t>(base >> 8),
        static_cast<uint8_t>(base >> 16), static_cast<uint8_t>(base >> 24),
    };
    pc_load_gdtr(gdtr);

    uint16_t saved_ds = pc_segment_value(SEG_DS);
    pc_disable_interrupts();
    uint32_t cr0 = pc_read_cr0();
    if (pc_write_cr0(cr0 | 1u) == 0) {
        pc_load_segment(SEG_GS, FLAT_SELECTOR);
        pc_load_segment(SEG_FS, FLAT_SELECTOR);
        pc_load_segment(SEG_ES, FLAT_SELECTOR);
        pc_load_segment(SEG_DS, FLAT_SELECTOR);
        pc_write_cr0(cr0 & ~1u);
    }
    pc_enable_interrupts();
    pc_load_segment(SEG_DS, saved_ds);  // a real-mode load keeps the 4 GiB limit
}
