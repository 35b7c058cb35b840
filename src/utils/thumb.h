#pragma once

#include "utils/error.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tesvani::image_ops {
struct Image;
}

// Cached thumbnails of photo files, full-size display pictures and the empty placeholder.
// Blocking. Thumbnails live in the cache folder "thumb"; the content hashes of photos that have not
// changed, and where that folder was last found, are remembered in memory.
namespace tesvani::utils::thumb {

//! The edge of a thumbnail when none is asked for.
constexpr std::uint32_t DEFAULT_SIZE = 144;
//! The largest edge a caller may ask for; larger (or 0) is refused before anything is allocated.
constexpr std::uint32_t MAX_SIZE = 4096;

//! The cache file of a content hash and edge: "<hash>.webp.ext" for the default edge,
//! "<hash>-<size>.webp.ext" for any other, so one size is never served for another.
std::filesystem::path cache_entry(const std::filesystem::path& thumb_folder, const std::string& hash,
                                  std::uint32_t size);

//! The WebP bytes of the image's thumbnail fitted into a size x size box, from the cache, or
//! made (decoded upright, scaled, encoded at quality 90) and stored on first request.
Result<std::vector<std::uint8_t>> thumbnail(const std::filesystem::path& source,
                                            std::optional<std::uint32_t> size);

//! Whether the cache folder last resolved already holds the default-size thumbnail of `source`
//! (or a picture provided for it); false while no folder has been resolved. Hashes the file
//! unless it is remembered unchanged; never decodes.
Result<bool> is_cached(const std::filesystem::path& source);

//! Stores the thumbnail of `source` made from its already decoded (upright) picture, unless the
//! cache already holds one.
Result<void> thumbnail_image(const std::filesystem::path& source, std::optional<std::uint32_t> size,
                             const image_ops::Image& image);

//! Full-size picture bytes for display: camera raw, HEIC, HEIF and TIFF files as WebP (upright),
//! common web formats as the file's own bytes; "不支持的图片格式" for anything else.
Result<std::vector<std::uint8_t>> image_raw(const std::filesystem::path& path);

//! A fully transparent size x size PNG.
Result<std::vector<std::uint8_t>> empty(std::optional<std::uint32_t> size);

//! The media type of picture bytes, read from their signature: "image/webp", "image/png",
//! "image/jpeg", "image/gif", "image/avif"; "application/octet-stream" for anything else.
std::string_view media_type(std::span<const std::uint8_t> bytes);

}  // namespace tesvani::utils::thumb
