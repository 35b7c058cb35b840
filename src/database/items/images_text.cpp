/*
 * Trims Unicode white space from both ends of UTF-8 text and returns a view into the caller's
 * bytes, which must outlive it. The front is decoded forwards one code point at a time, the back
 * by trying ever longer endings. Malformed bytes end the trimming on their side.
 */
#include "database/items/images_text.h"

#include <cstdint>

namespace tesvani::database::items::images {
namespace {

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes the code point starting at `at`; returns its length, 0 when the bytes are malformed.
std::size_t decode(std::string_view text, std::size_t at, char32_t& out) {
    const auto c = static_cast<unsigned char>(text[at]);
    // The top bits of the first byte give the length: 0xE3 means three bytes, while a continuation
    // byte such as 0x80 gives 0.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || at + len > text.size()) return 0;
    out = len == 1 ? c : len == 2 ? (c & 0x1Fu) : len == 3 ? (c & 0x0Fu) : (c & 0x07u);
    for (std::size_t i = 1; i < len; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next >> 6) != 0x2) return 0;
        // Each further byte adds six bits: E3 80 80 goes 0x3, 0xC0, 0x3000.
        out = (out << 6) | (next & 0x3Fu);
    }
    return len;
}

// The length of the white-space code point that ends at `end`, or 0.
std::size_t space_before(std::string_view text, std::size_t end) {
    for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
        char32_t c = 0;
        // Only a decode that uses up exactly `len` bytes ends at `end`. For C2 A0, length 1 fails
        // on A0 and length 2 yields U+00A0, a space.
        if (decode(text, end - len, c) == len) return is_space(c) ? len : 0;
    }
    return 0;
}

}  // namespace

std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t c = 0;
        const std::size_t len = decode(text, begin, c);
        if (len == 0 || !is_space(c)) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t len = space_before(text, end);
        if (len == 0) break;
        end -= len;
    }
    return text.substr(begin, end - begin);
}

}  // namespace tesvani::database::items::images
