#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tesvani::image_meta::write {

//! The UTF-16 little-endian bytes of a UTF-8 text, without mark or terminator, as the Windows
//! XP text tags store it.
std::vector<std::uint8_t> string_to_utf16(std::string_view text);

}  // namespace tesvani::image_meta::write
