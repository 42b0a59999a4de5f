// The device families: which window holds an adapter's registers, how they
// are reached and which driver serves its flash, one row per family.
#include "families/family.h"

#include "families/regs.h"
#include "flash/engine.h"
#include "base/globals.h"
#include "drivers/parallel.h"
#include "drivers/file_device.h"
#include "drivers/spi.h"

namespace {

constexpr uint16_t FAMILY6_CAPS = CAP_WHOLE_UNIT_REWRITE | CAP_HEADER_SLOT_BLOCK | CAP_BOOTS_FROM_AUTOLOAD |
                                  CAP_ASKS_BEFORE_ERASE | CAP_HBA_INFO | CAP_ANY_BIOS_HEADER;

constexpr uint16_t FAMILY3_CAPS = CAP_CHIP_SELECTS | CAP_NO_AUTOLOAD | CAP_QUIET_CHIP_ERASE | CAP_PARALLEL_IMAGE;

constexpr uint16_t STAGED_CAPS = CAP_STAGED | CAP_BIOS_ON_ADAPTER;

// Family 3's flash is the boot chip select's.
constexpr Family g_Families[6] = {
    {1, 5, 5, 0, reg_read_window_c0, reg_write_window_c0, &g_SpiOps, STAGED_CAPS, nullptr, nullptr, nullptr, nullptr},
    {2, 2, 2, 0, reg_read_io, reg_write_io, &g_SpiOps, STAGED_CAPS, nullptr, nullptr, nullptr, nullptr},  // I/O ports
    {3, 4, 2, 3, nullptr, nullptr, &g_ParOps, FAMILY3_CAPS, nullptr, nullptr, nullptr, nullptr},
    {4, 0, 0, 0, reg_read_window_64k, reg_write_window_64k, &g_SpiOps, CAP_HBA_INFO, nullptr, nullptr, nullptr,
     nullptr},
    {5, 5, 5, 0, reg_read_indexed, reg_write_indexed, &g_SpiOps,
     CAP_AUTOLOAD_FIRST | CAP_AUTOLOAD_VARIANTS | CAP_LENIENT_BIOS_HEADER, family5_keep_function, family5_pre_probe,
     nullptr, family5_device_caps},
    {6, 0, 0, 0, reg_read_window_64k, reg_write_window_64k, &g_SpiOps, FAMILY6_CAPS, family6_keep_function, nullptr,
     family6_post_probe, nullptr},
};

}  // namespace

const Family* family_for(uint16_t device_id) {
    const int code = find_device_family(device_id)->family;
    return code >= 1 && code <= 6 ? &g_Families[code - 1] : nullptr;
}

bool known_device(uint16_t device_id) { return family_for(device_id) != nullptr; }

uint16_t capabilities(uint16_t device_id) {
    const Family* family = family_for(device_id);
    if (family == nullptr) return 0;
    return family->caps | (family->device_caps != nullptr ? family->device_caps(device_id) : 0);
}

int attach_flash_ops(AdapterInfo* adapter) {
    if (adapter == nullptr || adapter->device_id == 0) return -1;
    const Family* family = family_for(adapter->device_id);
    adapter->reg_base = 0;
    adapter->ops = FlashOps{};
    if (family == nullptr) return -1;
    adapter->reg_base = adapter->bar[family->window_bar];
    if (adapter->reg_base == 0) adapter->reg_base = adapter->bar[family->fallback_bar];
    adapter->caps = capabilities(adapter->device_id);
    adapter->reg_read = family->reg_read;
    adapter->reg_write = family->reg_write;

    FlashOps& ops = adapter->ops;
    adapter->driver = family->driver;
    ops = *family->driver;
    if (mode_is(MODE_TO_FILE)) file_device_wrap(adapter);
    ops.op_update = (family->caps & CAP_WHOLE_UNIT_REWRITE) != 0 ? flash_update_blocks : flash_update;
    ops.op_copy = flash_copy;
    ops.op_erase_range = flash_erase_range;
    return 0;
}
