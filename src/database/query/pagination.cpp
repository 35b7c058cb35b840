/*
 * Reads paging and ordering from decoded query pairs and turns them into row counts and an ORDER
 * BY term. from_query refuses malformed numbers but stores the ordering as given; order_column
 * checks it later, when the columns of the queried entity are known. The offset is computed from
 * the effective page size, not the requested limit, so consecutive pages neither overlap nor leave
 * gaps in the row positions.
 */
#include "database/query/pagination.h"

#include "database/query/condition.h"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

namespace tesvani::database::query::pagination {
namespace {

// Used without a lookup in `columns`, so a table ordered through order_column must have this
// column.
constexpr std::string_view DEFAULT_COLUMN = "created_at";

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

std::string OrderColumn::sql() const {
    return expression + (order == Order::Asc ? " ASC" : " DESC");
}

std::int64_t Pagination::page_size() const {
    if (!limit || *limit == 0) return 20;
    if (*limit < 0) return 65535;
    return std::min<std::int64_t>(*limit, 10000);
}

std::uint64_t Pagination::page_index() const { return page.value_or(0); }

std::int64_t Pagination::offset() const {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // At least 1 for every limit, so the division below cannot be by zero.
    const auto size = static_cast<std::uint64_t>(page_size());
    const std::uint64_t index = page_index();
    // Dividing first avoids a product that wraps around. Page 3 with limit 50 passes and gives
    // 150.
    if (index > max / size) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(index * size);
}

OrderColumn Pagination::order_column(std::string_view table_prefix,
                                     std::span<const std::string_view> columns) const {
    OrderColumn out;
    std::string_view column = DEFAULT_COLUMN;
    if (order_by) {
        std::string_view text = *order_by;
        // The colon form is tested first, so a sign before a colon belongs to the direction word:
        // "+asc:name" is not "asc" and sorts descending.
        if (auto colon = text.find(':'); colon != std::string_view::npos) {
            std::string direction(text.substr(0, colon));
            std::transform(direction.begin(), direction.end(), direction.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            // Any word other than "asc", in upper or lower case, means descending.
            out.order = direction == "asc" ? Order::Asc : Order::Desc;
            column = text.substr(colon + 1);
        } else if (text.starts_with('+')) {
            out.order = Order::Asc;
            // All leading signs are dropped, so "++name" gives name. A lone "+" leaves an empty
            // column, which falls back to the default below.
            column = text.substr(text.find_first_not_of('+') == std::string_view::npos
                                     ? text.size()
                                     : text.find_first_not_of('+'));
        } else if (text.starts_with('-')) {
            out.order = Order::Desc;
            column = text.substr(text.find_first_not_of('-') == std::string_view::npos
                                     ? text.size()
                                     : text.find_first_not_of('-'));
        } else {
            out.order = Order::Desc;
            // Only this bare form is trimmed; in the others a space next to the column name makes
            // it unknown.
            column = trim(text);
        }
        // Only a column of the queried entity reaches the SQL text.
        const bool known = is_column_name(column) &&
                           std::find(columns.begin(), columns.end(), column) != columns.end();
        if (!known) column = DEFAULT_COLUMN;
    }
    // With the prefix images the default becomes "images"."created_at"; without one the name stays
    // unquoted.
    out.expression = table_prefix.empty()
                         ? std::string(column)
                         : fmt::format("\"{}\".\"{}\"", table_prefix, column);
    return out;
}

utils::Result<Pagination> Pagination::from_query(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
    Pagination out;
    bool seen_page = false, seen_limit = false, seen_order = false;
    for (const auto& [key, value] : pairs) {
        if (key == "page") {
            // exchange returns the earlier flag while setting it, so the second `page` fails even
            // if both values agree.
            if (std::exchange(seen_page, true)) return utils::Error("duplicate field `page`");
            out.page = parse_unsigned(value);
            if (!out.page) return utils::Error(fmt::format("invalid value for `page`: {}", value));
        } else if (key == "limit") {
            if (std::exchange(seen_limit, true)) return utils::Error("duplicate field `limit`");
            // Zero and negative limits are accepted here and given their meaning by page_size.
            out.limit = parse_signed(value);
            if (!out.limit) {
                return utils::Error(fmt::format("invalid value for `limit`: {}", value));
            }
        } else if (key == "order_by") {
            if (std::exchange(seen_order, true)) return utils::Error("duplicate field `order_by`");
            out.order_by = value;
        }
    }
    return out;
}

}  // namespace tesvani::database::query::pagination
