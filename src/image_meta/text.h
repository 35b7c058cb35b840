#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Small Unicode helpers shared by the metadata readers.
namespace tesvani::image_meta::text {

//! True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);
//! UTF-16 code units (two bytes each, in the given order) to UTF-8; absent when malformed.
std::optional<std::string> utf16_to_utf8(std::span<const std::uint8_t> bytes, bool little_endian);
//! The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);
//! Removes Unicode white space at both ends.
std::string_view trim_whitespace(std::string_view text);
//! Appends one code point as UTF-8.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace tesvani::image_meta::text
