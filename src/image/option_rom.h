// Option ROM images: the file given with a forced device identifier, and
// the ROM already at the start of an adapter's flash.
#pragma once

#include <cstdint>

struct AdapterInfo;
struct FlashInfo;

constexpr uint32_t ROM_IMAGE_MAX_SIZE = 0x40000;

// Validates g_ImageFile as an option ROM and takes its identifier, size and
// version data; every failure ends the program with status 1.
int check_rom_image();
int print_rom_info();

// 0 when the adapter's BIOS is sound or its family is not checked, -1
// otherwise. Sets the adapter's rom_version/rom_subversion (0xFF: none).
int check_bios_on_adapter(AdapterInfo* adapter, FlashInfo* flash);
