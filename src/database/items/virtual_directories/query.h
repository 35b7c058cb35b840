#pragma once

#include "database/items/query_fields.h"
#include "database/query/condition.h"
#include "database/query/time_range.h"
#include "utils/error.h"

#include <cstdint>
#include <optional>
#include <string>

// The album list filter.
namespace tesvani::database::items::virtual_directories::query {

//! The album list filter, read from the URL query string.
struct Query : database::query::ToCondition {
    std::optional<std::string> name;
    std::optional<bool> eq;
    std::optional<std::string> type;
    std::optional<std::int32_t> parent_id;
    std::optional<std::string> relational_table;
    std::optional<std::int32_t> relational_id;
    std::optional<std::int32_t> group_size;
    std::optional<bool> deleted;
    std::optional<std::string> search;
    database::query::time_range::TimeRangeQuery range;

    //! Reads the filter from decoded query pairs; a key twice or a bad value is an error.
    static utils::Result<Query> from_query(const query_fields::Pairs& pairs);

    //! One condition, the AND of the filter's terms; without `type` only albums without one.
    database::query::Condition to_condition() const override;
};

}  // namespace tesvani::database::items::virtual_directories::query
