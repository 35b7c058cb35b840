#pragma once

#include "image_ops/image.h"
#include "utils/error.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tesvani::image_ops {

//! Reads a whole file into memory; the error carries the operating system's text.
utils::Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path);

//! Opens a photo upright: camera raw files (by extension) through LibRaw, everything else by
//! content signature, then turned by the EXIF orientation. Keeps the decoder's pixel layout.
utils::Result<Image> image_open(const std::filesystem::path& path);

//! Opens image bytes upright; bytes the image decoders cannot read are tried as camera raw.
utils::Result<Image> image_open_buff(std::vector<std::uint8_t> bytes);

//! What the analysis takes from a photo's pixels: the pixel hash of the upright picture and the
//! picture fitted in a square box.
struct HashedFit {
    std::string hash;
    Image fitted;
};

//! `image_hash(*image_open(path))` and that picture fitted in `edge` x `edge` as
//! `resize_image_opts(picture, edge, edge, ResizeMode::Fit, 2, true)` makes it (the picture
//! itself where that fails), with the same errors as `image_open`. A picture that needs no
//! turning and has 8-bit samples is decoded in one pass over its rows and never held whole.
utils::Result<HashedFit> open_hashed_fit(const std::filesystem::path& path, std::uint32_t edge);

}  // namespace tesvani::image_ops
