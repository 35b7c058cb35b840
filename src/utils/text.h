#pragma once

#include <string>
#include <string_view>

// Text helpers shared by the utilities: Unicode-aware trimming and lossy UTF-8.
namespace tesvani::utils::text {

//! The byte length of the Unicode white-space character at the start of `text`, 0 when none.
std::size_t leading_space_length(std::string_view text);

//! `text` without Unicode white space at both ends.
std::string_view trim(std::string_view text);

//! `bytes` as valid UTF-8: every invalid sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

//! Whether `bytes` is valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace tesvani::utils::text
