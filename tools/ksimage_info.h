// `ksimage info`: what an image holds and whether it is sound.
#pragma once

#include <ostream>

#include "ksimage_format.h"

namespace ksimage {

// Writes the report; returns 0 for a sound image, 1 for a bad one. The
// image's places are checked against a flash of flash_size bytes.
int image_info(const Bytes& image, std::ostream& out, uint32_t flash_size = 0x100000);

}  // namespace ksimage
