/*
 * Trims Unicode white space and checks or repairs UTF-8, working directly on bytes. Trimming
 * removes one space character at a time from either end until a length of 0 says there is none.
 * Validation and repair both step through the input with `sequence_length`, so they agree on what
 * is valid.
 */
#include "utils/text.h"

#include <array>
#include <optional>

namespace tesvani::utils::text {
namespace {

// Unicode White_Space characters above ASCII, in UTF-8.
constexpr std::array<std::string_view, 19> UNICODE_SPACES = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
    "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F",
    "\u3000"};

// The range from tab to carriage return also covers line feed, vertical tab and form feed.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::size_t trailing_space_length(std::string_view text) {
    if (text.empty()) return 0;
    if (is_ascii_space(text.back())) return 1;
    for (auto space : UNICODE_SPACES) {
        if (text.ends_with(space)) return space.size();
    }
    return 0;
}

// The length of the valid UTF-8 sequence at the start of `s`, none when it is invalid.
std::optional<std::size_t> sequence_length(std::string_view s) {
    // Reads the first byte unchecked, so `s` must not be empty; both callers test that in their
    // loop condition.
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return 1;
    std::size_t n = 0;
    // Bounds for the second byte, narrowed below for some lead bytes: E0 and F0 would otherwise
    // admit overlong forms, ED the surrogates, and F4 values above U+10FFFF. Lead bytes C0 and C1
    // could only start overlong forms and fall to the last branch.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return std::nullopt;
    }
    // A sequence cut off by the end of the input is invalid; this also guards the reads of s[1]
    // and beyond.
    if (s.size() < n) return std::nullopt;
    const auto b1 = static_cast<unsigned char>(s[1]);
    if (b1 < lo || b1 > hi) return std::nullopt;
    for (std::size_t i = 2; i < n; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80 || b > 0xBF) return std::nullopt;
    }
    return n;
}

}  // namespace

std::size_t leading_space_length(std::string_view text) {
    if (text.empty()) return 0;
    if (is_ascii_space(text.front())) return 1;
    for (auto space : UNICODE_SPACES) {
        if (text.starts_with(space)) return space.size();
    }
    return 0;
}

std::string_view trim(std::string_view text) {
    while (auto n = leading_space_length(text)) text.remove_prefix(n);
    while (auto n = trailing_space_length(text)) text.remove_suffix(n);
    return text;
}

bool is_valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        auto n = sequence_length(bytes);
        if (!n) return false;
        bytes.remove_prefix(*n);
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        if (auto n = sequence_length(bytes)) {
            out.append(bytes.substr(0, *n));
            bytes.remove_prefix(*n);
        } else {
            out.append("\uFFFD");
            // Skipping a single byte lets decoding resume at the next valid character. A cut-off
            // sequence therefore gives one replacement per byte: E2 82 at the end becomes two
            // U+FFFD.
            bytes.remove_prefix(1);
        }
    }
    return out;
}

}  // namespace tesvani::utils::text
