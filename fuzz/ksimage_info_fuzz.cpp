// "ksimage info" over any file: the report must stay inside the bytes.
#include <sstream>

#include "tools/ksimage_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ksimage::Bytes image(data, data + size);
    std::ostringstream out;
    ksimage::image_info(image, out);
    return 0;
}
