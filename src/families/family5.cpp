// Family 5, the shipped one: indexed registers, one adapter per device,
// an autoload that leads the flash.
#include "families/family.h"
#include "families/regs.h"
#include "base/output.h"

// The other functions of a family-5 device are not adapters.
int family5_keep_function(AdapterInfo* adapter, Discovery*) { return (adapter->devfn & 7) == 0 ? KEEP_FUNCTION : SKIP_FUNCTION; }

// The processor's own access to the flash would race the controller.
int family5_pre_probe(AdapterInfo* adapter) {
    if (is_plain_index_device(adapter->device_id)) return 0;
    print("Turn off CPU access\n");
    reg_write_indexed_flagged(adapter, 0x70, 0);
    reg_write_indexed(adapter, 0x14, 0);
    return 0;
}

// The devices whose registers take the plain index lose their old autoload
// words at every update.
uint16_t family5_device_caps(uint16_t device_id) {
    return is_plain_index_device(device_id) ? uint16_t{CAP_ERASES_AUTOLOAD_WORDS} : uint16_t{0};
}
