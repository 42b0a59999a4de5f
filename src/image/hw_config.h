// The "HW_CONFIG" block of an image: which vendors and devices it supports.
#pragma once

#include <cstdint>

struct AdapterInfo;

constexpr uint32_t HW_CONFIG_BUFFER_SIZE = 256;

// 0 when the image passes (no block, or a block naming the device), 0xFF on a
// bad signature, CRC or section table, or a block that does not support it.
uint8_t check_hw_config(AdapterInfo* adapter, uint8_t* buffer);

// 0 when the block of section `index`, held in `block`, lists
// g_ImageFile.device_id under a vendor of an adapter present; 0xFF otherwise.
uint8_t parse_hw_config(uint32_t index, const uint8_t* block);
