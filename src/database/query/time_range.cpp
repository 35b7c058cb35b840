/*
 * Turns a begin and end over a named column into SQL, either with bound values or as
 * self-contained text. Both forms pass the same usability check and share the helpers for column
 * and bounds, so the two sides of a comparison follow the same clock. Parsing the query refuses
 * bad dates, but the column name is checked only when the SQL is built.
 */
#include "database/query/time_range.h"

#include <fmt/core.h>

namespace tesvani::database::query::time_range {
namespace {

bool is_usable(const TimeRangeQuery& range) {
    if (!range.range_at || !is_column_name(*range.range_at)) return false;
    if (!range.begin && !range.end) return false;
    // A reversed range yields no condition at all, so it does not restrict the rows. Equal bounds
    // remain usable.
    if (range.begin && range.end && range.begin->is_after(*range.end)) return false;
    return true;
}

// A photo's date taken is its own local clock: a range over it is one of clock times too.
bool by_wall_clock(const TimeRangeQuery& range) { return *range.range_at == "date_time"; }

// Needs range_at to be set, which is_usable has checked. datetime() converts a value with an
// offset to UTC, so 2024-05-01T10:00:00+02:00 compares as 2024-05-01 08:00:00.
std::string column_of(const TimeRangeQuery& range) {
    return by_wall_clock(range) ? "datetime(" + std::string(WALL_CLOCK) + ")" : "datetime(" + *range.range_at + ")";
}

std::string bound_text(const TimeRangeQuery& range, const entity::DateTime& date) {
    std::string text = date.to_rfc3339();
    // The first 19 characters are date and time, as in 2024-05-01T10:00:00. Without the offset
    // datetime() does not shift the clock time.
    return by_wall_clock(range) ? text.substr(0, 19) : text;
}

}  // namespace

std::optional<Condition> TimeRangeQuery::to_query() const {
    if (!is_usable(*this)) return std::nullopt;
    const std::string column = column_of(*this);
    Condition out;
    if (begin && end) {
        // BETWEEN includes both ends and takes the lower bound first, so the parameters must stay
        // in this order.
        out.sql = column + " BETWEEN datetime(?) AND datetime(?)";
        out.params = {bound_text(*this, *begin), bound_text(*this, *end)};
    } else if (begin) {
        out.sql = column + " >= datetime(?)";
        out.params = {bound_text(*this, *begin)};
    } else {
        out.sql = column + " <= datetime(?)";
        out.params = {bound_text(*this, *end)};
    }
    return out;
}

std::optional<std::string> TimeRangeQuery::to_query_string() const {
    if (!is_usable(*this)) return std::nullopt;
    // The dates are our own RFC 3339 rendering of parsed values: no quote can appear.
    const std::string column = column_of(*this);
    auto date = [this](const entity::DateTime& d) { return "datetime('" + bound_text(*this, d) + "')"; };
    if (begin && end) {
        // Selects the same rows as the BETWEEN form above.
        return fmt::format("{} >= {} AND {} <= {}", column, date(*begin), column, date(*end));
    }
    if (begin) return fmt::format("{} >= {}", column, date(*begin));
    return fmt::format("{} <= {}", column, date(*end));
}

utils::Result<TimeRangeQuery> TimeRangeQuery::from_query(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
    TimeRangeQuery out;
    bool seen_begin = false, seen_end = false, seen_range = false;
    for (const auto& [key, value] : pairs) {
        if (key == "begin" || key == "end") {
            // Each key has its own flag, so begin and end may both appear, but neither twice.
            bool& seen = key == "begin" ? seen_begin : seen_end;
            if (std::exchange(seen, true)) {
                return utils::Error(fmt::format("duplicate field `{}`", key));
            }
            auto parsed = entity::DateTime::parse_rfc3339(value);
            if (!parsed) {
                return utils::Error(fmt::format("invalid value for `{}`: {}", key, value));
            }
            (key == "begin" ? out.begin : out.end) = *parsed;
        } else if (key == "range_at") {
            if (std::exchange(seen_range, true)) return utils::Error("duplicate field `range_at`");
            out.range_at = value;
        }
    }
    return out;
}

}  // namespace tesvani::database::query::time_range
