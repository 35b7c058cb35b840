#include "database/items/text.h"

#include <array>

namespace tesvani::database::items {

namespace {

// The white space of Unicode beyond ASCII, as UTF-8.
constexpr std::array<std::string_view, 19> WIDE_SPACES = {
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
    "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};

// Byte length of the white-space character at the start of `text`, 0 when there is none.
std::size_t space_at(std::string_view text) {
    const auto c = static_cast<unsigned char>(text.front());
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    for (std::string_view space : WIDE_SPACES) {
        if (text.substr(0, space.size()) == space) return space.size();
    }
    return 0;
}

}  // namespace

std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t n = space_at(text.substr(begin));
        if (n == 0) break;
        begin += n;
    }
    // Walk forward to find where the last non-space character ends.
    std::size_t end = begin;
    std::size_t i = begin;
    while (i < text.size()) {
        const std::size_t n = space_at(text.substr(i));
        if (n > 0) {
            i += n;
            continue;
        }
        // Step over one whole UTF-8 character.
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
        end = i;
    }
    return text.substr(begin, end - begin);
}

}  // namespace tesvani::database::items
