#pragma once

#include <string_view>

namespace tesvani::database::items {

//! `text` without Unicode white space at either end (UTF-8).
std::string_view trim(std::string_view text);

//! Whether `text` is empty or made only of Unicode white space.
inline bool is_blank(std::string_view text) { return trim(text).empty(); }

}  // namespace tesvani::database::items
