// Single and dual images on the flash, production bytes and read-out.
#include "commands/dual_image.h"

#include <cstdio>

#include "base/globals.h"
#include "base/image_stream.h"
#include "base/output.h"
#include "image/image.h"

namespace {

constexpr const char* READ_OUT_FILE = "imag_rb.bin";

struct Move {
    uint32_t source, destination, length;
    uint8_t field, size_field;  // of the destination and the length
};

// A move that fails is reported and the others still run.
void add_moves(UpdatePlan* plan, uint8_t say, const Move* moves, int count, uint8_t flags) {
    for (int i = 0; i < count; ++i) {
        const Move& m = moves[i];
        add_move(plan, i == 0 ? say : (uint8_t)SAY_NOTHING, m.source, m.destination, m.length, m.field, m.size_field)->flags =
            flags;
    }
}

// Dual to single moves nothing; in verbose mode it still says so.
void note(UpdatePlan* plan, uint8_t say) { add_step(plan, STEP_NOTE, say, NO_SECTION, 0, 0, 0); }

}  // namespace

int image_copies() { return g_ImageHeader.image_type == 1 || g_ImageHeader.image_type == 2 ? 2 : 1; }

void backup_for_dual(UpdatePlan* plan) {
    const SpiHeader& h = g_SpiHeader;
    if (plan->conversion == CONVERT_SINGLE_TO_DUAL) {
        const Move moves[] = {
            {0xA0000, 0x90000, 0x8000, FIELD_NONE, FIELD_NONE},
            {0xB0000, 0x98000, h.max_event_size, FIELD_NONE, FIELD_MAX_EVENT_SIZE},
            {0xE0000, 0x1000, h.max_defect_list_size, FIELD_NONE, FIELD_MAX_DEFECT_LIST_SIZE},
        };
        // Writing the dual image over areas that were not saved would lose them.
        add_moves(plan, SAY_BACKING_UP, moves, 3, STEP_SAVES);
    } else if (plan->conversion == CONVERT_DUAL_TO_SINGLE) {
        note(plan, SAY_BACKING_UP);
    }
}

void update_for_dual(UpdatePlan* plan) {
    const SpiHeader& h = g_SpiHeader;
    if (plan->conversion == CONVERT_SINGLE_TO_DUAL) {
        // The erase counts pass through 0x82000; the defect list copy and the
        // events come from where backup_for_dual saved them.
        const Move moves[] = {
            {0x70000, h.nand_info_offset, 0x200, FIELD_NAND_INFO_OFFSET, FIELD_NONE},
            {0x76000, 0x82000, h.max_erase_cnt_size, FIELD_NONE, FIELD_MAX_ERASE_CNT_SIZE},
            {0x82000, h.erase_cnt_offset, h.max_erase_cnt_size, FIELD_ERASE_CNT_OFFSET, FIELD_MAX_ERASE_CNT_SIZE},
            {0xF0000, h.erase_cnt_copy_offset, h.max_erase_cnt_size, FIELD_ERASE_CNT_COPY_OFFSET,
             FIELD_MAX_ERASE_CNT_SIZE},
            {0x11000, h.defect_list_offset, h.max_defect_list_size, FIELD_DEFECT_LIST_OFFSET,
             FIELD_MAX_DEFECT_LIST_SIZE},
            {0x1000, h.defect_list_copy_offset, h.max_defect_list_size, FIELD_DEFECT_LIST_COPY_OFFSET,
             FIELD_MAX_DEFECT_LIST_SIZE},
            {0x98000, h.event_offset, h.max_event_size, FIELD_EVENT_OFFSET, FIELD_MAX_EVENT_SIZE},
        };
        add_moves(plan, SAY_UPDATE_INFO, moves, 7, 0);
    } else if (plan->conversion == CONVERT_DUAL_TO_SINGLE) {
        note(plan, SAY_UPDATE_INFO);
    }
}

void CopyProdBytes(UpdatePlan* plan) {
    add_move(plan, SAY_PROD_BYTES, 0x80000, g_SpiHeader.production_byte_offset, 8, FIELD_PRODUCTION_BYTE_OFFSET,
             FIELD_NONE);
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
    fclose(file);
    return result;
}
