// `ksimage info`: what an image holds and whether it is sound.
#pragma once

#include <ostream>

#include "ksimage_format.h"

namespace ksimage {

// Writes the report; returns 0 for a sound image, 1 for a bad one.
int image_info(const Bytes& image, std::ostream& out);

}  // namespace ksimage
