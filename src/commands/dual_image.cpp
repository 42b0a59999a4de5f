// Single and dual images on the flash, production bytes and read-out.
#include "commands/dual_image.h"

#include <cstdio>

#include "base/globals.h"
#include "base/image_stream.h"
#include "base/output.h"
#include "image/image.h"

int32_t g_CurrentImageType;
uint8_t g_NeedProdBytes;

namespace {

constexpr const char* READ_OUT_FILE = "imag_rb.bin";

bool single_to_dual() { return g_CurrentImageType == 0 && image_copies() == 2; }
bool dual_to_single() { return g_CurrentImageType != 0 && image_copies() == 1; }

struct CopyStep {
    uint32_t source;
    uint32_t destination;
    uint32_t length;
};

// A copy that fails is reported and the others still run; the caller fails
// the update, since the moved data may now be lost.
int copy_area(AdapterInfo* adapter, FlashInfo* flash, uint32_t source, uint32_t destination, uint32_t length) {
    if (adapter->ops.op_copy(adapter, flash, source, destination, length) == 0) return 0;
    print("Copy from %5.5lX to %5.5lX failed!!\n", (unsigned long)source, (unsigned long)destination);
    return -1;
}

int copy_steps(AdapterInfo* adapter, FlashInfo* flash, const CopyStep* steps, int count) {
    int result = 0;
    for (int i = 0; i < count; ++i) {
        if (copy_area(adapter, flash, steps[i].source, steps[i].destination, steps[i].length) != 0) result = -1;
    }
    return result;
}

}  // namespace

int image_copies() { return g_ImageHeader.image_type == 1 || g_ImageHeader.image_type == 2 ? 2 : 1; }

int backup_for_dual(AdapterInfo* adapter, FlashInfo* flash) {
    if (single_to_dual()) {
        if (mode_is(MODE_VERBOSE)) print("Going from Single Image to Dual.  Backing up\n");
        const CopyStep steps[] = {
            {0xA0000, 0x90000, 0x8000},
            {0xB0000, 0x98000, g_SpiHeader.max_event_size},
            {0xE0000, 0x1000, g_SpiHeader.max_defect_list_size},
        };
        return copy_steps(adapter, flash, steps, 3);
    }
    if (dual_to_single() && mode_is(MODE_VERBOSE)) print("Going from Dual Image to Single.  Backing up\n");
    return 0;
}

int update_for_dual(AdapterInfo* adapter, FlashInfo* flash) {
    if (single_to_dual()) {
        if (mode_is(MODE_VERBOSE)) print("Going from Single Image to Dual.  Update Info\n");
        const SpiHeader& h = g_SpiHeader;
        // The erase counts pass through 0x82000; the defect list copy and the
        // events come from where backup_for_dual saved them.
        const CopyStep steps[] = {
            {0x70000, h.nand_info_offset, 0x200},
            {0x76000, 0x82000, h.max_erase_cnt_size},
            {0x82000, h.erase_cnt_offset, h.max_erase_cnt_size},
            {0xF0000, h.erase_cnt_copy_offset, h.max_erase_cnt_size},
            {0x11000, h.defect_list_offset, h.max_defect_list_size},
            {0x1000, h.defect_list_copy_offset, h.max_defect_list_size},
            {0x98000, h.event_offset, h.max_event_size},
        };
        return copy_steps(adapter, flash, steps, 7);
    }
    if (dual_to_single() && mode_is(MODE_VERBOSE)) print("Going from Dual Image to Single.  Update Info\n");
    return 0;
}

int CopyProdBytes(AdapterInfo* adapter, FlashInfo* flash) {
    print("Copy Prod Bytes...\n");
    return copy_area(adapter, flash, 0x80000, g_SpiHeader.production_byte_offset, 8);
}

int read_out_flash(AdapterInfo* adapter, FlashInfo* flash) {
    FILE* file = open_image_stream(READ_OUT_FILE, "wb");
    if (file == nullptr) {
        print("File %s could not be created!!\n", READ_OUT_FILE);
        return 1;
    }
    const uint32_t unit = uint32_t{flash->io_unit} * 4;
    uint32_t position = 0;
    uint32_t remaining = flash->size;
    int result = 0;
    while (remaining > 0 && unit > 0) {
        const uint32_t length = remaining < IMAGE_BUFFER_SIZE ? remaining : IMAGE_BUFFER_SIZE;
        const uint32_t piece = (length + 3) & ~uint32_t{3};
        for (uint32_t offset = 0; offset < piece; offset += unit) {
            const uint32_t n = piece - offset < unit ? piece - offset : unit;
            // An unreadable unit is reported and the rest is still saved.
            if (adapter->ops.op_read(adapter, flash, position + offset, g_ImageBuffer + offset, n) != 0) {
                print("Read failed at %5.5lX\n", (unsigned long)(position + offset));
                result = -1;
            }
        }
        // The file holds the flash bytes and nothing past its end.
        if (seek_image_stream(file, (long)position, SEEK_SET) != 0 ||
            fwrite(g_ImageBuffer, 1, length, file) != length) {
            print("File %s could not be created!!\n", READ_OUT_FILE);
            fclose(file);
            return 1;
        }
        position += length;
        remaining -= length;
    }
    // What the stream still holds reaches the file only at the close.
    if (fclose(file) != 0) {
        print("File %s could not be created!!\n", READ_OUT_FILE);
        return 1;
    }
    return result;
}
