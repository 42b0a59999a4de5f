/*
 * Defines the one image record that checking and printing share.
 */
#include "image/image_file.h"

ImageFile g_ImageFile;
