#pragma once

#include <string>
#include <vector>

namespace tesvani::image_ops {
struct Image;
}

// The main colours of a picture, in the form the colour search reads.
namespace tesvani::image_task::pool::colors {

//! The most colours stored for one picture.
inline constexpr std::size_t MAX_COLORS = 5;

//! The snapped "#RRGGBB" grid colours (`image_meta::color::hex_color`) that cover most pixels of
//! a small copy of the picture, most first (ties by text), at most MAX_COLORS; colours under 2%
//! of the pixels are left out unless nothing else is left. Empty only for an empty picture.
std::vector<std::string> image_colors(const image_ops::Image& image);

}  // namespace tesvani::image_task::pool::colors
