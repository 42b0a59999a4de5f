// Reading the versions and the image type that the adapter's flash holds,
// one I/O unit at a time into the adapter's scratch buffer.
#include "image/versions.h"

#include "families/family.h"
#include "base/globals.h"
#include "base/output.h"
#include "image/image.h"

// Changed only when a version word is found that is not all ones; after a failed read or an
// unversioned autoload it keeps its former value.
uint32_t g_CurrentAutoloadVersion;

// A unit of at least one word, so every read yields a word and every scan
// moves on.
static uint32_t io_unit_bytes(const FlashInfo* flash) { return flash->io_unit > 0 ? flash->io_unit * 4u : 4u; }

// Each read lands at the start of work_buffer and replaces the unit before it, so callers must
// take what they need before reading again.
static int read_unit(AdapterInfo* adapter, FlashInfo* flash, uint32_t address, uint32_t length) {
    if (adapter->work_buffer == nullptr || adapter->ops.op_read == nullptr) return -1;
    return adapter->ops.op_read(adapter, flash, address, adapter->work_buffer, length);
}

uint32_t read_current_image_version(AdapterInfo* adapter, FlashInfo* flash, uint32_t image_address) {
    // The version word is at offset 8 of the header. A whole I/O unit is read from there, but only
    // its first word is used.
    uint32_t address = image_address + 8;
    if (read_unit(adapter, flash, address, io_unit_bytes(flash)) != 0) {
        print("Read Image Version failed at %5.5lX\n", (unsigned long)address);
        return 0xFFFFFFFF;
    }
    uint32_t v = load_u32(adapter->work_buffer);
    // Erased flash reads as all ones. It is reported as 0 because 0xFFFFFFFF already means a
    // failed read.
    if (v == 0xFFFFFFFF) {
        print("Current Image has no Version\n");
        return 0;
    }
    print("Current Image Version is         %d.%d.%d.%d\n", version_major(v), version_minor(v), version_release(v),
          version_build(v));
    return v;
}

void read_current_autoload_version(AdapterInfo* adapter, FlashInfo* flash, uint32_t start, uint32_t length) {
    uint32_t unit = io_unit_bytes(flash);
    for (uint32_t position = 0; position < length;) {
        uint32_t n = length - position < unit ? length - position : unit;
        uint32_t address = start + position;
        if (read_unit(adapter, flash, address, n) != 0) {
            print("Read Autoload failed at %5.5lX\n", (unsigned long)address);
            return;
        }
        const uint8_t* piece = adapter->work_buffer;
        uint32_t words = n / 4;
        for (uint32_t w = 0; w < words; ++w) {
            if (load_u32(piece + 4 * w) != 0xFFFFFFFF) continue;
            uint32_t version;
            if (w + 1 < words) {
                version = load_u32(piece + 4 * (w + 1));
            } else {
                // The version word opens the next unit.
                uint32_t next = address + n;
                if (read_unit(adapter, flash, next, n) != 0) {
                    print("Read Autoload failed at %5.5lX\n", (unsigned long)next);
                    return;
                }
                version = load_u32(adapter->work_buffer);
            }
            bool verbose = mode_is(MODE_VERBOSE);
            if (version == 0xFFFFFFFF) {
                if (verbose) print("Current Autoload has no Version");
            } else {
                g_CurrentAutoloadVersion = version;
                if (verbose) print("Current Autoload Version is       %8lx ", (unsigned long)version);
            }
            if (has_capability(adapter, CAP_AUTOLOAD_VARIANTS) && verbose) print_autoload_variant((uint8_t)version);
            return;
        }
        position += n;
    }
}

int read_image_type_quietly(AdapterInfo* adapter, FlashInfo* flash, uint32_t image_address) {
    uint32_t address = image_address + 0x30;
    if (read_unit(adapter, flash, address, io_unit_bytes(flash)) != 0) {
        print("Read failed at %5.5lX\n", (unsigned long)address);
        return -1;
    }
    const uint32_t word = load_u32(adapter->work_buffer);
    // The comparison is unsigned, so an erased word is above 2 and gives -1 like other unknown
    // values.
    return word <= 2 ? (int)word : -1;
}

// A type of -1 prints nothing.
void print_image_type(int type) {
    if (!mode_is(MODE_VERBOSE)) return;
    if (type == 0) print("Current Image type is Single\n");
    if (type == 1) print("Dual Image Same\n");
    if (type == 2) print("Dual Image Different\n");
}

// The type is returned in every mode, while its line appears only in verbose mode.
int read_current_image_type(AdapterInfo* adapter, FlashInfo* flash, uint32_t image_address) {
    const int type = read_image_type_quietly(adapter, flash, image_address);
    print_image_type(type);
    return type;
}

int probe_second_half(AdapterInfo* adapter, FlashInfo* flash, uint32_t mode) {
    uint32_t unit = io_unit_bytes(flash);
    if (read_unit(adapter, flash, 0x80000, unit) != 0) {
        print("Read failed at %5.5lX\n", (unsigned long)0x80000);
        return -1;
    }
    uint32_t word;
    // With units of 8 bytes or more, the first read already contains the word at 0x80004.
    if (unit >= 8) {
        word = load_u32(adapter->work_buffer + 4);
    } else {
        // A one-word unit does not reach 0x80004: read that word on its own.
        if (read_unit(adapter, flash, 0x80004, unit) != 0) {
            print("Read failed at %5.5lX\n", (unsigned long)0x80004);
            return -1;
        }
        word = load_u32(adapter->work_buffer);
    }
    // Mode 1 is tested after the reads, so they are still carried out and their failures are still
    // printed.
    if (mode == 1) return -1;
    if (word == 1) return 1;
    if (word == 0xFFFFFFFF) return 255;
    return 2;
}
