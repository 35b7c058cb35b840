/*
 * Joins SQL conditions into larger ones and turns text into checked column names and integers. SQL
 * text and bound values move together in a Condition, so each "?" keeps its value however deeply
 * conditions nest. The parsers give nothing rather than part of a number, and the caller decides
 * whether that is an error.
 */
#include "database/query/condition.h"

#include <algorithm>
#include <charconv>

namespace tesvani::database::query {
namespace {

// The parentheses protect an inner OR: "a = 1 OR b = 2" and "c = ?" joined by AND give "(a = 1 OR
// b = 2) AND (c = ?)".
Condition join(std::vector<Condition> conditions, std::string_view separator,
               std::string_view when_none) {
    Condition out;
    // Counts only the conditions written, so a skipped first one leaves no stray separator.
    std::size_t used = 0;
    for (auto& condition : conditions) {
        if (condition.empty()) continue;
        if (used++ > 0) out.sql += separator;
        out.sql += '(';
        out.sql += condition.sql;
        out.sql += ')';
        for (auto& param : condition.params) out.params.push_back(std::move(param));
    }
    if (used == 0) out.sql = std::string(when_none);
    return out;
}

bool is_all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Condition all_of(std::vector<Condition> conditions) {
    return join(std::move(conditions), " AND ", "");
}

Condition any_of(std::vector<Condition> conditions) {
    return join(std::move(conditions), " OR ", "1 = 0");
}

std::string where_clause(const Condition& condition) {
    return condition.empty() ? std::string() : " WHERE " + condition.sql;
}

bool is_column_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_';
        if (!ok) return false;
    }
    return true;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    // from_chars would stop quietly at the first other character; this check refuses "12a", "-1"
    // and "++1" beforehand.
    if (!is_all_digits(text)) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::int64_t> parse_signed(std::string_view text) {
    bool negative = false;
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    } else if (text.starts_with('-')) {
        negative = true;
        text.remove_prefix(1);
    }
    if (!is_all_digits(text)) return std::nullopt;
    // The sign goes back on before parsing so that -9223372036854775808 is accepted; its digits
    // alone exceed the positive range.
    std::string digits = negative ? "-" + std::string(text) : std::string(text);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

}  // namespace tesvani::database::query
