#pragma once

#include "image_ops/image.h"
#include "utils/error.h"

#include <cstdint>
#include <vector>

// A small baseline JPEG encoder of our own, independent of libjpeg: the fallback when libjpeg
// refuses an image (it stops at 65500 pixels a side, the format at 65535).
namespace tesvani::image_ops::fmt::baseline_jpeg {

//! JFIF (1:1 aspect), every component sampled 1 x 1, the standard's example quantisation tables
//! scaled to `quality` (1 to 100) and its example Huffman tables. Any pixel layout is read as
//! 8-bit RGB first. Fails for an empty image or a side above 65535.
utils::Result<std::vector<std::uint8_t>> encode(const Image& image, std::uint8_t quality);

}  // namespace tesvani::image_ops::fmt::baseline_jpeg
