#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tesvani::utils {

//! Decodes standard Base64 with padding, else without, else URL-safe with, else without;
//! none when no form fits (trailing bits must be zero in every form).
std::optional<std::vector<std::uint8_t>> base64_decode_buff(std::string_view text);

//! Standard Base64 with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace tesvani::utils
