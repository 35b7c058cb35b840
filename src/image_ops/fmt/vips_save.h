#pragma once

// Private to image_ops::fmt: saving through libvips.
#include "image_ops/image.h"
#include "utils/error.h"

#include <vips/vips8>

#include <cstdint>
#include <vector>

namespace tesvani::image_ops::fmt {

//! Saves 8-bit pixels with the libvips saver for `suffix` (".png", ".jpg", ...) and options.
utils::Result<std::vector<std::uint8_t>> vips_save(const Image& image, const char* suffix, vips::VOption* options);

}  // namespace tesvani::image_ops::fmt
