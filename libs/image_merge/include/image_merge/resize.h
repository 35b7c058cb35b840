#pragma once

#include "image_merge/image_merge.h"

#include <cstdint>

// Scaling of collage pictures: Lanczos-3 with the support widened on reduction.
namespace tesvani::image_merge::resize {

//! A picture of exactly `width` x `height`: covering the box and cropped to it around the
//! centre (`cover`), or fitted inside it on white (RGB) or transparent (RGBA) bands.
Expected<Picture> resize(Picture picture, std::uint32_t width, std::uint32_t height, bool cover);
//! Scaled to `width`, the height following the aspect (rounded up, then cropped to it).
Expected<Picture> resize_fixed_width(Picture picture, std::uint32_t width);
//! Scaled to `height`, the width following the aspect.
Expected<Picture> resize_fixed_height(Picture picture, std::uint32_t height);

//! A float turned into unsigned 32 bits by rounding up: negative and NaN give 0, too large the maximum.
std::uint32_t ceil_saturated(float value);
//! Source-over blend of `source` onto `target` with its top-left corner at (x, y), clipped.
void composite(Picture& target, const Picture& source, std::int64_t x, std::int64_t y);

}  // namespace tesvani::image_merge::resize
