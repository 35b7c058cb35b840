#include "database/query/time_range.h"

#include <fmt/core.h>

namespace tesvani::database::query::time_range {
namespace {

bool is_usable(const TimeRangeQuery& range) {
    if (!range.range_at || !is_column_name(*range.range_at)) return false;
    if (!range.begin && !range.end) return false;
    if (range.begin && range.end && range.begin->is_after(*range.end)) return false;
    return true;
}

}  // namespace

std::optional<Condition> TimeRangeQuery::to_query() const {
    if (!is_usable(*this)) return std::nullopt;
    const std::string column = "datetime(" + *range_at + ")";
    Condition out;
    if (begin && end) {
        out.sql = column + " BETWEEN datetime(?) AND datetime(?)";
        out.params = {begin->to_rfc3339(), end->to_rfc3339()};
    } else if (begin) {
        out.sql = column + " >= datetime(?)";
        out.params = {begin->to_rfc3339()};
    } else {
        out.sql = column + " <= datetime(?)";
        out.params = {end->to_rfc3339()};
    }
    return out;
}

std::optional<std::string> TimeRangeQuery::to_query_string() const {
    if (!is_usable(*this)) return std::nullopt;
    // The dates are our own RFC 3339 rendering of parsed values: no quote can appear.
    const std::string column = "datetime(" + *range_at + ")";
    auto date = [](const entity::DateTime& d) { return "datetime('" + d.to_rfc3339() + "')"; };
    if (begin && end) {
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
