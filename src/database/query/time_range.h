#pragma once

#include "database/entity/datetime.h"
#include "database/query/condition.h"
#include "utils/error.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tesvani::database::query::time_range {

//! The date and clock that an image's `date_time` text shows: the photo's own local time, which
//! the text starts with; years, days and ranges on that column go by it, in every time zone.
inline constexpr std::string_view WALL_CLOCK = "substr(date_time, 1, 19)";

//! A date range on one timestamp column, flattened into every filter record.
struct TimeRangeQuery {
    std::optional<entity::DateTime> begin;
    std::optional<entity::DateTime> end;
    //! The timestamp column to filter on.
    std::optional<std::string> range_at;

    //! datetime(range_at) BETWEEN / >= / <= datetime(?) with the dates bound as RFC 3339 text;
    //! on `date_time` both sides compare by the clock they show (the offsets left out).
    //! None when `range_at` is missing or not a column name, when both dates are missing, or
    //! when `begin` is later than `end`.
    std::optional<Condition> to_query() const;
    //! The same condition as text with the dates written in (for statements built as text).
    std::optional<std::string> to_query_string() const;

    //! Reads `begin`, `end` (RFC 3339) and `range_at` from decoded query pairs; other keys are
    //! skipped. A key given twice or a date of the wrong form is an error.
    static utils::Result<TimeRangeQuery> from_query(
        const std::vector<std::pair<std::string, std::string>>& pairs);
};

}  // namespace tesvani::database::query::time_range
