/*
 * Turns the text of a numeric filter into one condition: the text is split into items, each is
 * checked and translated, and the valid ones are joined. Column and operator reach the SQL text
 * only after a check, and the number is bound.
 */
#include "database/query/num_field.h"

#include <array>
#include <utility>
#include <vector>

namespace tesvani::database::query::num_field {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> OPERATORS = {{
    {"eq", "="},
    {"ne", "<>"},
    {"gt", ">"},
    {"ge", ">="},
    {"lt", "<"},
    {"le", "<="},
}};

// The parts are views into `text`, and empty parts are kept.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (true) {
        auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

std::optional<Condition> comparison(std::string_view item) {
    auto parts = split(item, '.');
    // "width.ge.1920" becomes "width >= ?" with 1920 bound. A decimal such as "width.ge.1.5" has
    // four parts and is dropped.
    if (parts.size() != 3 || !is_column_name(parts[0])) return std::nullopt;
    std::string_view op;
    for (const auto& [code, sql] : OPERATORS) {
        if (parts[1] == code) op = sql;
    }
    if (op.empty()) return std::nullopt;
    auto value = parse_signed(parts[2]);
    if (!value) return std::nullopt;
    return Condition{std::string(parts[0]) + " " + std::string(op) + " ?", {*value}};
}

}  // namespace

std::optional<Condition> NumFieldQuery::to_sql() const {
    if (!num_field) return std::nullopt;
    // One comma sets the separator for the whole text.
    const bool any = num_field->find(',') != std::string::npos;
    std::vector<Condition> terms;
    for (auto item : split(*num_field, any ? ',' : ';')) {
        if (auto term = comparison(item)) terms.push_back(std::move(*term));
    }
    return any ? any_of(std::move(terms)) : all_of(std::move(terms));
}

}  // namespace tesvani::database::query::num_field
