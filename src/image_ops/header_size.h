#pragma once

#include "utils/error.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

namespace tesvani::utils {
class BlockFile;
}

// The image-size reader: width and height from an image's header, without decoding pixels.
namespace tesvani::image_ops {

using Size = std::pair<std::uint32_t, std::uint32_t>;

//! The size that the header of a well-formed JPEG, PNG or WebP file states, read through
//! `file`; absent for any other content and for headers with anything unusual, where only a
//! full header load can tell whether the file opens.
std::optional<Size> parsed_header_size(const utils::BlockFile& file);

//! Width and height of the image in `file` (opened from `path`): parsed from the header where
//! `parsed_header_size` can, else as `read_dimensions` finds them. Fails for content of an
//! unknown or undecodable format (camera raw included).
utils::Result<Size> read_header_size(const std::filesystem::path& path, const utils::BlockFile& file);

}  // namespace tesvani::image_ops
