#pragma once

#include "image_ops/image.h"
#include "utils/error.h"

#include <cstdint>
#include <filesystem>
#include <utility>
#include <span>

namespace tesvani::image_ops {

//! The formats recognised by their leading bytes.
enum class ImageFormat : std::uint8_t {
    Png, Jpeg, Gif, WebP, Pnm, Tiff, Tga, Dds, Bmp, Ico, Hdr, OpenExr, Farbfeld, Avif, Qoi, Pcx, Unknown,
};

//! The format of the content by its signature; the name of a file takes no part.
ImageFormat guess_format(std::span<const std::uint8_t> bytes);

//! Decodes image bytes by their signature, keeping the decoder's pixel layout. AVIF and PCX are
//! recognised but not decoded; content without a known signature is an unknown format.
utils::Result<Image> decode(std::span<const std::uint8_t> bytes);

//! Width and height from the header of a file whose first bytes are `head`, without decoding
//! the pixels. Fails for content of an unknown or undecodable format (camera raw included).
utils::Result<std::pair<std::uint32_t, std::uint32_t>> read_dimensions(const std::filesystem::path& path,
                                                                       std::span<const std::uint8_t> head);

}  // namespace tesvani::image_ops
