#pragma once

#include "image_ops/image.h"
#include "utils/error.h"

#include "image_ops/decode.h"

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

//! What the header of a picture tells about decoding it at another size.
struct ScaledSource {
    //! The upright size.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ImageFormat format = ImageFormat::Unknown;
    //! Bytes of one decoded pixel, at most.
    std::uint32_t pixel_bytes = 4;
    std::uint32_t orientation = 1;
    std::uint64_t file_bytes = 0;
    //! Whether the decoder keeps the whole picture before giving rows (progressive JPEG,
    //! interlaced PNG).
    bool held_whole = false;
    //! Whether `open_scaled` decodes it; else only `image_open` does, whole.
    bool scalable = false;
};

//! The header of the picture in `path`. Fails for camera raw and content no decoder reads.
utils::Result<ScaledSource> probe_scaled(const std::filesystem::path& path);

//! The most bytes decoding `source` at `width` x `height` holds: the result, what the decoder
//! keeps whole (the file, the picture at the size it shrinks to while decoding) and its buffers.
std::uint64_t scaled_decode_bytes(const ScaledSource& source, std::uint32_t width, std::uint32_t height);

//! The upright picture of a scalable `source` resized to `width` x `height` and cut to the
//! centred `box_width` x `box_height` (no larger than the size), shrinking while decoding where
//! the format allows (JPEG by 2, 4 or 8, WebP at the size, HEIF from its own thumbnail when that
//! is large enough) and streaming the others through the resize, so that the full-size picture
//! is held only where `scaled_decode_bytes` counts it.
utils::Result<Image> open_scaled(const std::filesystem::path& path, const ScaledSource& source, std::uint32_t width,
                                 std::uint32_t height, std::uint32_t box_width, std::uint32_t box_height);

}  // namespace tesvani::image_ops
