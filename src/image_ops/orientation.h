#pragma once

#include "image_ops/image.h"

#include <cstdint>

namespace tesvani::image_ops {

//! A new image turned as the EXIF orientation value says (1 to 8; any other value: a copy).
Image apply_orientation(const Image& image, std::uint32_t orientation);

}  // namespace tesvani::image_ops
