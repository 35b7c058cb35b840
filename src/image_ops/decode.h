#pragma once

#include "image_ops/image.h"
#include "utils/error.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>
#include <utility>
#include <span>

namespace tesvani::image_ops {

//! The formats recognised by their leading bytes.
enum class ImageFormat : std::uint8_t {
    Png, Jpeg, Gif, WebP, Pnm, Tiff, Tga, Dds, Bmp, Ico, Hdr, OpenExr, Farbfeld, Avif, Qoi, Pcx, Heif, Unknown,
};

//! The format of the content by its signature; the name of a file takes no part.
ImageFormat guess_format(std::span<const std::uint8_t> bytes);

//! The most pixels one decode may give: TESVANI_DECODE_MEGAPIXELS million (a whole number,
//! read at each call), 200 million when unset or unreadable, far above any camera's picture.
std::uint64_t decode_pixel_limit();

//! Refuses a picture that declares more pixels than `decode_pixel_limit`, naming its size.
utils::Result<void> check_declared_size(std::uint64_t width, std::uint64_t height);

//! Decodes image bytes by their signature, keeping the decoder's pixel layout. AVIF and PCX are
//! recognised but not decoded; content without a known signature is an unknown format. The
//! declared size is read first and a picture over `decode_pixel_limit` is refused before any
//! pixel is decoded; of an animation only the first frame is decoded.
utils::Result<Image> decode(std::span<const std::uint8_t> bytes);

//! The EXIF block (TIFF layout) of a HEIC or HEIF file as its decoder finds it; absent when the
//! file has none or is no HEIF. Reads the header only.
std::optional<std::vector<std::uint8_t>> heif_exif(const std::filesystem::path& path);

//! Width and height from the header of a file whose first bytes are `head`, without decoding
//! the pixels. Fails for content of an unknown or undecodable format (camera raw included).
utils::Result<std::pair<std::uint32_t, std::uint32_t>> read_dimensions(const std::filesystem::path& path,
                                                                       std::span<const std::uint8_t> head);

}  // namespace tesvani::image_ops
