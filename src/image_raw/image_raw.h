#pragma once

#include "image_ops/image.h"
#include "utils/error.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace tesvani::image_raw {

//! The 23 camera raw extensions, upper case, in their fixed order; a fresh list per call.
std::vector<std::string> supported_formats();

//! True when the path exists and its upper-cased extension is one of the raw extensions.
bool is_raw(const std::filesystem::path& path);

//! Decodes camera raw bytes (the whole file, from its first byte) to an 8-bit RGB image.
//! The image already follows the orientation recorded in the raw file.
utils::Result<image_ops::Image> raw_image_reader(std::span<const std::uint8_t> bytes);

}  // namespace tesvani::image_raw
