// Family 6: the AHCI-capable controllers. Identifier A only reports the
// controller's mode; B, C and D carry the flash, in the class combinations
// below. In AHCI mode their flash interface stays down.
#include "families/family.h"
#include "drivers/spi.h"

namespace {

constexpr uint16_t AHCI_DEVICE_A = 0x6A01;
constexpr uint16_t AHCI_DEVICE_B = 0x6B01;
constexpr uint16_t AHCI_DEVICE_C = 0x6C01;
constexpr uint16_t AHCI_DEVICE_D = 0x6D01;

struct Function {
    uint16_t device_id;
    uint8_t class_code;
    uint8_t subclass;
    uint8_t interface;
    int revision;  // -1: any
};

constexpr Function kFunctions[] = {
    {AHCI_DEVICE_B, 0x01, 0x80, 0x00, -1},
    {AHCI_DEVICE_C, 0x01, 0x80, 0x00, -1},
    {AHCI_DEVICE_D, 0x01, 0x80, 0x00, -1},
    {AHCI_DEVICE_B, 0x05, 0x80, 0x00, 0x10},
};

}  // namespace

// Whether this function is one the program drives; function 0 of
// identifier A instead reports the controller's mode. No function after one
// at a function number other than 0 is looked at.
int family6_keep_function(AdapterInfo* rec, Discovery* seen) {
    const int last = rec->devfn != 0 ? LAST_FUNCTION : 0;
    uint8_t class_code = uint8_t(rec->class_rev >> 24);
    uint8_t subclass = uint8_t(rec->class_rev >> 16);
    uint8_t interface = uint8_t(rec->class_rev >> 8);
    uint8_t revision = uint8_t(rec->class_rev);
    bool ahci_class = subclass == 0x06 && interface == 0x01;
    if (rec->device_id == AHCI_DEVICE_A && rec->devfn == 0 && class_code == 0x01 &&
        (ahci_class || (subclass == 0xFF && interface == 0x00))) {
        // Only an AHCI class that is a single-function controller means
        // AHCI mode.
        if (ahci_class && (rec->header_dword & 0x00800000) == 0) seen->ahci_mode = 1;
        return SKIP_FUNCTION | last;
    }
    for (const Function& f : kFunctions) {
        if (f.device_id == rec->device_id && f.class_code == class_code && f.subclass == subclass &&
            f.interface == interface && (f.revision < 0 || f.revision == revision)) {
            return (seen->ahci_mode ? KEEP_DOWN : KEEP_FUNCTION) | last;
        }
    }
    return SKIP_FUNCTION | last;
}

// A chip that powers up unprotected gets its status cleared; one that
// powers up protected was lifted by identification.
void family6_post_probe(AdapterInfo* adapter, FlashInfo* flash) {
    if (!flash->chip->powers_up_protected) spi_write_status(adapter, flash, 0);
}
