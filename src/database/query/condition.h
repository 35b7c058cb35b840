#pragma once

#include "database/value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tesvani::database::query {

//! A SQL condition and its bound values, in the order of the "?" marks in `sql`.
//! An empty `sql` restricts nothing (every row matches).
struct Condition {
    std::string sql;
    Params params;

    bool empty() const { return sql.empty(); }
};

//! Every condition holds (AND); empty ones are skipped, none left restricts nothing.
Condition all_of(std::vector<Condition> conditions);
//! At least one holds (OR); empty ones are skipped, none left matches no row.
Condition any_of(std::vector<Condition> conditions);
//! " WHERE " and the condition, or nothing for an empty one.
std::string where_clause(const Condition& condition);

//! Filter records of list requests: one condition, the AND of their terms.
class ToCondition {
public:
    virtual ~ToCondition() = default;
    virtual Condition to_condition() const = 0;
};

//! Whether `name` may be written into SQL as a column: non-empty ASCII letters, digits, "_".
bool is_column_name(std::string_view name);

//! Decimal digits with an optional leading "+"; none when not such a number or out of range.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);
//! Decimal digits with an optional leading "+" or "-"; none when not such a number or out of
//! range.
std::optional<std::int64_t> parse_signed(std::string_view text);

}  // namespace tesvani::database::query
