#pragma once

// Private to image_ops::fmt: one encoder per output format.
#include "image_ops/image.h"
#include "utils/error.h"

#include <cstdint>
#include <vector>

namespace tesvani::image_ops::fmt {

using Bytes = std::vector<std::uint8_t>;

//! PNG of the image as 8-bit RGBA, losslessly optimised (smallest of several encodings).
utils::Result<Bytes> encode_png(const Image& image);
//! PNG of 8-bit pixels exactly as given, default settings.
utils::Result<Bytes> encode_png_plain(const Image& image);
//! Baseline JPEG of the image as 8-bit RGB at quality 1 to 100.
utils::Result<Bytes> encode_jpeg(const Image& image, std::uint8_t quality);
//! A single-frame ICO holding a PNG frame at most 256 wide.
utils::Result<Bytes> encode_ico(const Image& image);
//! AVIF of the image as 8-bit RGBA at quality 1 to 100, its alpha at `alpha_quality(quality)`.
utils::Result<Bytes> encode_avif(const Image& image, std::uint8_t quality);
//! The same with the alpha plane's quality given.
utils::Result<Bytes> encode_avif(const Image& image, std::uint8_t quality, std::uint8_t alpha);
//! The alpha plane's quality for colour quality `quality` (1 to 100): min((q + 100) / 2, q + q / 4 + 2).
std::uint8_t alpha_quality(std::uint8_t quality);

}  // namespace tesvani::image_ops::fmt
