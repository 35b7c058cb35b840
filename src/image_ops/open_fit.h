#pragma once

#include "image_ops/image.h"
#include "utils/error.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

namespace tesvani::image_ops {

//! Whether `open_fit` reads content with these leading bytes: JPEG, PNG, WebP and TIFF.
bool can_open_fit(std::span<const std::uint8_t> head);

//! Decodes the picture of a JPEG, PNG, WebP or TIFF file upright (by its EXIF orientation) at
//! the size that resize mode Fit gives for a `box` x `box` box, shrinking while decoding where
//! the format allows (JPEG by 2, 4 or 8, WebP at the target size) and reading the file as a
//! stream. None for content of any other format. A truncated or damaged file fails. Runs on
//! the calling thread only, so that many can run side by side.
utils::Result<std::optional<Image>> open_fit(const std::filesystem::path& path, std::uint32_t box);

}  // namespace tesvani::image_ops
