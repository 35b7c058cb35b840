#pragma once

#include <string>
#include <string_view>

// Text helpers of the image filters and edits.
namespace tesvani::database::items::images {

//! The text without Unicode white space at either end.
std::string_view trim(std::string_view text);

//! True when the text is empty or only Unicode white space.
inline bool is_blank(std::string_view text) { return trim(text).empty(); }

}  // namespace tesvani::database::items::images
