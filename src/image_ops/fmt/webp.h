#pragma once

#include "image_ops/image.h"
#include "utils/error.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace tesvani::image_ops::fmt::webp {

//! WebP bytes of an 8-bit RGB or RGBA image (any other layout: "Unimplemented"). Quality is
//! clamped to 10 to 100; 100 encodes losslessly. `stop`, when given, is asked as the encoder
//! goes (from this thread): true ends the encode with the error "stopped".
utils::Result<std::vector<std::uint8_t>> image_convert(const Image& image, std::uint8_t quality,
                                                       const std::function<bool()>& stop = {});

//! The image in a layout `image_convert` takes: 8-bit RGB or RGBA as it is, any other layout
//! (grey, deep, float) converted to 8-bit RGB.
Image encodable(Image image);

}  // namespace tesvani::image_ops::fmt::webp
