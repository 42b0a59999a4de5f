// What the adapter's flash holds now: image version, autoload version,
// single or dual image, and the second half of a 1 MB flash.
#pragma once

#include <cstdint>

struct AdapterInfo;
struct FlashInfo;

extern uint32_t g_CurrentAutoloadVersion;

// The version word of the image header at `image_address`: 0 when erased,
// 0xFFFFFFFF when the read fails.
uint32_t read_current_image_version(AdapterInfo* adapter, FlashInfo* flash, uint32_t image_address);

// Stores the version that follows the first all-ones word within
// [start, start + length) in g_CurrentAutoloadVersion.
void read_current_autoload_version(AdapterInfo* adapter, FlashInfo* flash, uint32_t start, uint32_t length);

// 0 single, 1 dual and the same, 2 dual and different, -1 neither or a failed read.
int read_current_image_type(AdapterInfo* adapter, FlashInfo* flash, uint32_t image_address);
// The two halves of it: the type without a word, and its verbose line.
int read_image_type_quietly(AdapterInfo* adapter, FlashInfo* flash, uint32_t image_address);
void print_image_type(int type);

// The word at 0x80004: 1 when it is 1, 255 erased, 2 anything else; -1 when
// the read fails or mode is 1.
int probe_second_half(AdapterInfo* adapter, FlashInfo* flash, uint32_t mode);
