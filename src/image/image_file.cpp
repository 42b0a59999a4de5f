#include "image/image_file.h"

#include <cstring>

#include "base/image_stream.h"
#include "base/output.h"

ImageFile g_ImageFile;

bool position_image(uint32_t file_offset) {
    return g_ImageFile.file != nullptr && seek_image_stream(g_ImageFile.file, (long)file_offset, SEEK_SET) == 0;
}

void image_read_failed(uint32_t address) { print("Image file read failed at %5.5lX\n", (unsigned long)address); }

const uint8_t* image_bytes(void* context, uint32_t offset, uint32_t length, uint8_t* buffer) {
    const ImageSource& s = *static_cast<const ImageSource*>(context);
    const size_t got = position_image(s.file_offset + offset) ? fread(buffer, 1, length, g_ImageFile.file) : 0;
    if (got < length && (ferror(g_ImageFile.file) || s.length - offset - got > s.shortfall)) {
        image_read_failed(s.address);
        return nullptr;
    }
    memset(buffer + got, 0xFF, length - got);
    return buffer;
}
