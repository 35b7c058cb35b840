#pragma once

#include "database/query/condition.h"

#include <optional>
#include <string>

namespace tesvani::database::query::num_field {

//! Numeric comparisons on image columns: items "field.op.value" joined by "," (any of) or,
//! without a comma, by ";" (all of); op is eq, ne, gt, ge, lt or le.
struct NumFieldQuery {
    std::optional<std::string> num_field;

    //! The group of valid items (field unquoted, value bound as an integer); invalid items are
    //! skipped. None without text. An empty any-of group matches no row, an empty all-of
    //! group every row.
    std::optional<Condition> to_sql() const;
};

}  // namespace tesvani::database::query::num_field
