#include "image/image_file.h"

ImageFile g_ImageFile;

uint8_t g_ImageBuffer[IMAGE_BUFFER_SIZE];
uint8_t g_WorkBuffer[131072];
