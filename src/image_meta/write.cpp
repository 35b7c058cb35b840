/*
 * Encodes text as UTF-16 little-endian bytes, reading each sequence's length from its lead byte.
 * The input is expected to be valid UTF-8, as nothing is checked here.
 */
#include "image_meta/write.h"

namespace tesvani::image_meta::write {

std::vector<std::uint8_t> string_to_utf16(std::string_view text) {
    std::vector<std::uint8_t> out;
    const auto unit = [&](char32_t u) {
        out.push_back(static_cast<std::uint8_t>(u & 0xff));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    };
    for (std::size_t at = 0; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        char32_t cp;
        std::size_t len;
        if (c < 0x80) { cp = c; len = 1; }
        else if (c < 0xe0) { cp = c & 0x1f; len = 2; }
        else if (c < 0xf0) { cp = c & 0x0f; len = 3; }
        else { cp = c & 0x07; len = 4; }
        for (std::size_t i = 1; i < len && at + i < text.size(); ++i) {
            cp = (cp << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3f);
        }
        at += len;
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xf600, whose upper ten bits give 0xd83d and lower ten 0xde00,
            // written as 3D D8 00 DE.
            cp -= 0x10000;
            unit(0xd800 + (cp >> 10));
            unit(0xdc00 + (cp & 0x3ff));
        } else {
            unit(cp);
        }
    }
    return out;
}

}  // namespace tesvani::image_meta::write
