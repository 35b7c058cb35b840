#pragma once

#include "image_ops/image.h"
#include "utils/error.h"

#include <cstdint>
#include <vector>

namespace tesvani::image_ops::fmt {

//! Output format numbers callers pass; every number without an encoding of its own gives JPEG.
enum class EncodeFormat : std::uint8_t {
    Png = 0, Jpeg = 1, Gif = 2, WebP = 3, Pnm = 4, Tiff = 5, Tga = 6, Dds = 7, Bmp = 8, Ico = 9,
    Hdr = 10, OpenExr = 11, Farbfeld = 12, Avif = 13, Qoi = 14, Pcx = 15,
};

//! Encodes an image as the complete bytes of one file. Quality: JPEG and AVIF 1 to 100 (other
//! values mean 100), WebP 10 to 100 (clamped; 100 is lossless), ignored by PNG and ICO.
utils::Result<std::vector<std::uint8_t>> to_buff(std::uint8_t format, const Image& image, std::uint8_t quality);

}  // namespace tesvani::image_ops::fmt
