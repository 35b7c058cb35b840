#pragma once

#include <optional>
#include <string>
#include <string_view>

// Unpadded Base64, standard (PHC strings) and URL-safe (tokens) alphabets. Decoding is strict:
// padding, characters of the other alphabet and non-zero trailing bits are refused.
namespace tesvani::server::auth::base64 {

enum class Alphabet { Standard, Url };

std::string encode(std::string_view bytes, Alphabet alphabet);
std::optional<std::string> decode(std::string_view text, Alphabet alphabet);

}  // namespace tesvani::server::auth::base64
