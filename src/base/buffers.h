// The program's fixed buffers: the 16 KB piece buffer of every image access,
// and the 128 KB work buffer that is also every adapter's scratch buffer.
#pragma once

#include <cstdint>

constexpr uint32_t IMAGE_BUFFER_SIZE = 16384;
constexpr uint32_t WORK_BUFFER_SIZE = 131072;

extern uint8_t g_ImageBuffer[IMAGE_BUFFER_SIZE];
extern uint8_t g_WorkBuffer[WORK_BUFFER_SIZE];
