// Single and dual images on the flash, production bytes and read-out.
#include "commands/update/dual_image.h"

#include <cstdio>

#include "base/globals.h"
#include "base/image_stream.h"
#include "base/output.h"
#include "image/image.h"
#include "platform/own_file.h"

namespace {

constexpr const char* READ_OUT_FILE = "imag_rb.bin";

// A move of the conversion: the destination and the length are fixed
// places and sizes of the layout, or fields of the new SPI header.
struct Move {
    uint32_t source, destination, length;
    uint8_t destination_field, length_field;
};

// Saves the areas a dual image overwrites.
constexpr Move BACKUP[] = {
    {0xA0000, 0x90000, 0x8000, FIELD_NONE, FIELD_NONE},
    {0xB0000, 0x98000, 0, FIELD_NONE, SPI_FIELD(max_event_size)},
    {0xE0000, 0x1000, 0, FIELD_NONE, SPI_FIELD(max_defect_list_size)},
};
// The erase counts pass through 0x82000; the defect list copy and the events
// come from where BACKUP saved them.
constexpr Move UPDATE[] = {
    {0x70000, 0, 0x200, SPI_FIELD(nand_info_offset), FIELD_NONE},
    {0x76000, 0x82000, 0, FIELD_NONE, SPI_FIELD(max_erase_cnt_size)},
    {0x82000, 0, 0, SPI_FIELD(erase_cnt_offset), SPI_FIELD(max_erase_cnt_size)},
    {0xF0000, 0, 0, SPI_FIELD(erase_cnt_copy_offset), SPI_FIELD(max_erase_cnt_size)},
    {0x11000, 0, 0, SPI_FIELD(defect_list_offset), SPI_FIELD(max_defect_list_size)},
    {0x1000, 0, 0, SPI_FIELD(defect_list_copy_offset), SPI_FIELD(max_defect_list_size)},
    {0x98000, 0, 0, SPI_FIELD(event_offset), SPI_FIELD(max_event_size)},
};
constexpr Move PROD_BYTES = {0x80000, 0, 8, SPI_FIELD(production_byte_offset), FIELD_NONE};

// A move that fails is reported and the others still run.
void add_moves(UpdatePlan* plan, uint8_t say, const Move* moves, int count, uint8_t flags) {
    for (int i = 0; i < count; ++i) {
        const Move& m = moves[i];
        add_move(plan, i == 0 ? say : (uint8_t)SAY_NOTHING, m.source, field_value(m.destination_field, m.destination),
                 field_value(m.length_field, m.length), m.destination_field, m.length_field)
            ->flags = flags;
    }
}

// Moves for a single image becoming a dual one; dual to single moves
// nothing, but in verbose mode says so.
void convert(UpdatePlan* plan, uint8_t say, const Move* moves, int count, uint8_t flags) {
    if (plan->conversion == CONVERT_SINGLE_TO_DUAL) add_moves(plan, say, moves, count, flags);
    if (plan->conversion == CONVERT_DUAL_TO_SINGLE) add_step(plan, STEP_NOTE, say, NO_SECTION, 0, 0, 0);
}

}  // namespace

int image_copies() { return g_ImageHeader.image_type == 1 || g_ImageHeader.image_type == 2 ? 2 : 1; }

// Writing the dual image over areas that were not saved would lose them.
void backup_for_dual(UpdatePlan* plan) { convert(plan, SAY_BACKING_UP, BACKUP, 3, STEP_SAVES); }

void update_for_dual(UpdatePlan* plan) { convert(plan, SAY_UPDATE_INFO, UPDATE, 7, 0); }

void CopyProdBytes(UpdatePlan* plan) { add_moves(plan, SAY_PROD_BYTES, &PROD_BYTES, 1, 0); }

int read_out_flash(AdapterInfo* adapter, FlashInfo* flash) {
    // The name is the program's own: an old read-out goes, a link stays.
    const int kind = own_file_kind(READ_OUT_FILE);
    if (kind == FILE_LINK) {
        print("%s is a link; it is kept\n", READ_OUT_FILE);
        return 1;
    }
    if (kind == FILE_OTHER) (void)open_image_stream(READ_OUT_FILE, "wb");  // says so and ends the run
    if (kind != FILE_ABSENT) remove(READ_OUT_FILE);
    FILE* file = create_own_file(READ_OUT_FILE, "wb");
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
