// `ksimage build`: a flash image from a JSON manifest.
#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

#include "ksimage_format.h"

namespace ksimage {

// Throws std::runtime_error naming the manifest key at fault. Relative
// section file names are taken from base.
Bytes build_image(const nlohmann::json& manifest, const std::filesystem::path& base);

}  // namespace ksimage
