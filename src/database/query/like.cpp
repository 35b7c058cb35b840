/*
 * Puts a backslash before each LIKE wildcard and backslash, so 50%_a becomes 50\%\_a.
 */
#include "database/query/like.h"

namespace tesvani::database::query {

std::string like_literal(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\' || c == '%' || c == '_') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace tesvani::database::query
