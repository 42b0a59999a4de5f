// Option ROM images: checking the file before it is written and the ROM
// found on an adapter.
#include "image/option_rom.h"

#include <cstring>

#include "families/family.h"
#include "base/globals.h"
#include "base/image_stream.h"
#include "base/output.h"
#include "image/image.h"

static constexpr char g_RomVendorText[] = "Kestrix Semiconductors";  // compared with its NUL
constexpr uint32_t ROM_VENDOR_OFFSET = 0x60;
constexpr uint32_t ROM_TEXT_OFFSET = 6;
constexpr uint32_t ROM_TEXT_LENGTH = 18;
constexpr uint32_t ROM_VERSION_OFFSET = 0x40;
constexpr uint32_t ROM_SUM_PIECE = 512;

// Shared exit for fixed messages; it does not return, so callers can use the value they tested
// straight after the check.
[[noreturn]] static void rom_image_fails(const char* message) {
    print("%s", message);
    exit_program(1);
}

// Two bytes, low first; -1 when the file ends.
static long read_u16_bytewise(FILE* file) {
    // Each byte is tested for EOF on its own, so a file that ends after one byte also gives -1.
    // Bytes 34 12 give 0x1234.
    int low = fgetc(file);
    if (low == EOF) return -1;
    int high = fgetc(file);
    if (high == EOF) return -1;
    return (long)(low | high << 8);
}

int check_rom_image() {
    ImageFile& image = g_ImageFile;
    if (image.file != nullptr) fclose(image.file);
    image.file = open_image_stream(image.name, "rb");
    if (image.file == nullptr) {
        print("ROM Image %s not found\n", image.name);
        exit_program(1);
    }
    FILE* file = image.file;

    static const char seek_failed[] = "Error seeking for Device ID in requested ROM image\n";
    if (seek_image_stream(file, 0x18, SEEK_SET) != 0) rom_image_fails(seek_failed);
    long pcir = read_u16_bytewise(file);
    if (pcir < 0) rom_image_fails(seek_failed);
    // From 0x1A, the identifier at offset 6 of the PCI data structure.
    if (seek_image_stream(file, pcir - 0x14, SEEK_CUR) != 0) rom_image_fails(seek_failed);
    long device_id = read_u16_bytewise(file);
    if (device_id < 0) rom_image_fails(seek_failed);
    image.device_id = (uint16_t)device_id;

    if (!known_device(image.device_id)) {
        print("Error - Device ID in requested ROM image is invalid (%04x)\n", (unsigned)image.device_id);
        exit_program(1);
    }

    seek_image_stream(file, 0, SEEK_END);
    long length = tell_image_stream(file);
    image.size = length > 0 ? (uint32_t)length : 0;
    if (length > (long)ROM_IMAGE_MAX_SIZE) rom_image_fails("Error - Image too big\n");

    print("##  Verifying requested image checksum                       ##\n");
    memset(image.rom_version_text, 0, sizeof image.rom_version_text);
    image.rom_version = 0;
    image.rom_subversion = 0;
    seek_image_stream(file, 0, SEEK_SET);
    uint8_t sum = 0;
    uint32_t position = 0;
    for (;;) {
        size_t got = fread(g_ImageBuffer, 1, IMAGE_BUFFER_SIZE, file);
        if (got == 0) break;
        if (position == 0 && got > ROM_TEXT_OFFSET) {
            size_t n = got - ROM_TEXT_OFFSET < ROM_TEXT_LENGTH ? got - ROM_TEXT_OFFSET : ROM_TEXT_LENGTH;
            memcpy(image.rom_version_text, g_ImageBuffer + ROM_TEXT_OFFSET, n);
        }
        for (size_t k = 0; k < got; ++k) {
            uint32_t at = position + (uint32_t)k;
            if (at == ROM_VERSION_OFFSET) image.rom_version = g_ImageBuffer[k];
            if (at == ROM_VERSION_OFFSET + 1) image.rom_subversion = g_ImageBuffer[k];
            sum = (uint8_t)(sum + g_ImageBuffer[k]);
        }
        position += (uint32_t)got;
    }
    if (sum != 0) {
        print("Error - Image <%s> checksum(%2.2x) is non-zero\n", image.name, (unsigned)sum);
        exit_program(1);
    }
    print("Rom's Checksum is OK \n");
    return 0;
}

// Prints what check_rom_image stored, so that must have run first.
int print_rom_info() {
    const ImageFile& image = g_ImageFile;
    print("---------------Rom Information--------------\n");
    print("\tDevId %4.4X\tVer %2.2X, SubVer %2.2X\n", (unsigned)image.device_id, (unsigned)image.rom_version,
          (unsigned)image.rom_subversion);
    print("\tVersion %s\tSize %lu bytes\n", image.rom_version_text, (unsigned long)image.size);
    return 0;
}

int check_bios_on_adapter(AdapterInfo* adapter, FlashInfo* flash) {
    if (!has_capability(adapter, CAP_BIOS_ON_ADAPTER)) return 0;

    adapter->rom_version = 0xFF;
    adapter->rom_subversion = 0xFF;
    uint8_t signature[2];
    if (adapter->ops.op_read(adapter, flash, 0, signature, 2) != 0) return -1;
    if (signature[0] != 0x55 || signature[1] != 0xAA) return -1;
    uint8_t* scratch = adapter->work_buffer;
    if (scratch == nullptr || adapter->work_buffer_size < ROM_SUM_PIECE) return -1;

    for (uint32_t k = 0; k < sizeof g_RomVendorText; ++k) {
        if (adapter->ops.op_read(adapter, flash, ROM_VENDOR_OFFSET + k, scratch + k, 1) != 0) return -1;
    }
    if (memcmp(scratch, g_RomVendorText, sizeof g_RomVendorText) == 0) {
        if (adapter->ops.op_read(adapter, flash, ROM_VERSION_OFFSET, &adapter->rom_version, 1) != 0) return -1;
        if (adapter->ops.op_read(adapter, flash, ROM_VERSION_OFFSET + 1, &adapter->rom_subversion, 1) != 0)
            return -1;
    }

    uint8_t record[64];
    if (adapter->ops.op_read(adapter, flash, 0, record, sizeof record) != 0) return -1;
    uint32_t length = record[2] * 512u;
    if (length == 0) return -1;

    uint8_t sum = 0;
    for (uint32_t at = 0; at < length; at += ROM_SUM_PIECE) {
        if (adapter->ops.op_read(adapter, flash, at, scratch, ROM_SUM_PIECE) != 0) return -1;
        for (uint32_t k = 0; k < ROM_SUM_PIECE; ++k) sum = (uint8_t)(sum + scratch[k]);
    }
    if (sum != 0) {
        print("Bad chksum of BIOS on adapter!!\n");
        return -1;
    }
    // The text may fill the record without a NUL; it ends with the record.
    char text[sizeof record - ROM_TEXT_OFFSET + 1];
    memcpy(text, record + ROM_TEXT_OFFSET, sizeof text - 1);
    text[sizeof text - 1] = '\0';
    print("\tBios Version On Adapter: %s\n", text);
    return 0;
}
