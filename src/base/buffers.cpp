/*
 * Static storage: both arrays start zeroed and last the whole run.
 */
#include "base/buffers.h"

uint8_t g_ImageBuffer[IMAGE_BUFFER_SIZE];
uint8_t g_WorkBuffer[WORK_BUFFER_SIZE];
