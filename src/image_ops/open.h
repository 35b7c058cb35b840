#pragma once

#include "image_ops/image.h"
#include "utils/error.h"

#include <cstdint>
#include <filesystem>
#include <vector>

namespace tesvani::image_ops {

//! Reads a whole file into memory; the error carries the operating system's text.
utils::Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path);

//! Opens a photo upright: camera raw files (by extension) through LibRaw, everything else by
//! content signature, then turned by the EXIF orientation. Keeps the decoder's pixel layout.
utils::Result<Image> image_open(const std::filesystem::path& path);

//! Opens image bytes upright; bytes the image decoders cannot read are tried as camera raw.
utils::Result<Image> image_open_buff(std::vector<std::uint8_t> bytes);

}  // namespace tesvani::image_ops
