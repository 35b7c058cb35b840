#include "utils/dir/walker.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <string_view>

namespace tesvani::utils::dir::walker {
namespace {

// Unicode white space in UTF-8, besides the ASCII characters.
constexpr std::string_view UNICODE_SPACES[] = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
    "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F",
    "\u3000"};

std::size_t space_prefix(std::string_view text) {
    if (text.empty()) return 0;
    if (std::isspace(static_cast<unsigned char>(text.front()))) return 1;
    for (auto space : UNICODE_SPACES) {
        if (text.starts_with(space)) return space.size();
    }
    return 0;
}

std::size_t space_suffix(std::string_view text) {
    if (text.empty()) return 0;
    if (std::isspace(static_cast<unsigned char>(text.back()))) return 1;
    for (auto space : UNICODE_SPACES) {
        if (text.ends_with(space)) return space.size();
    }
    return 0;
}

std::string_view trim(std::string_view text) {
    while (auto n = space_prefix(text)) text.remove_prefix(n);
    while (auto n = space_suffix(text)) text.remove_suffix(n);
    return text;
}

}  // namespace

std::vector<std::string> prepare_extensions(const std::vector<std::string>& formats) {
    std::set<std::string> distinct;
    for (std::string_view text : formats) {
        while (true) {
            const auto comma = text.find(',');
            std::string_view piece = trim(text.substr(0, comma));
            while (piece.starts_with('*')) piece.remove_prefix(1);
            std::string lower(piece);
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (!lower.empty()) distinct.insert(std::move(lower));
            if (comma == std::string_view::npos) break;
            text.remove_prefix(comma + 1);
        }
    }
    return {distinct.begin(), distinct.end()};
}

}  // namespace tesvani::utils::dir::walker
