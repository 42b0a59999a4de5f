// The CRC-32 register of the image check and the write journal: the
// reflected 0xEDB88320 polynomial, without the closing complement.
#pragma once

#include <cstdint>

uint32_t crc32_update(uint32_t crc, const uint8_t* data, uint16_t count);
