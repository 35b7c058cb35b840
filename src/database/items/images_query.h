#pragma once

#include "database/query/condition.h"
#include "database/query/num_field.h"
#include "database/query/time_range.h"
#include "utils/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The filter of every image listing, read from a URL query string.
namespace tesvani::database::items::images {

//! The image filter; every key optional. With `search` present the eight part filters are not
//! used.
struct Query {
    std::optional<std::string> name;
    std::optional<std::string> mime;
    std::optional<std::string> hash;
    std::optional<std::string> description;
    std::optional<std::int32_t> rating;
    std::optional<std::string> keywords;
    std::optional<std::string> ocr;
    //! Carried for callers; adds no term.
    std::optional<std::int32_t> faces;
    std::optional<std::string> camera;
    std::optional<std::string> location;
    //! Carried for the colour route; adds no term.
    std::optional<std::string> color;
    //! Folder whose images are wanted.
    std::optional<std::string> path;
    std::optional<std::string> tag;
    //! With `path`: sub-folders too.
    std::optional<bool> recursive;
    //! True: soft-deleted rows only; false: live rows only; absent: both.
    std::optional<bool> deleted;
    std::optional<std::string> search;
    query::time_range::TimeRangeQuery time_range;
    query::num_field::NumFieldQuery num_field;

    //! The AND of the filter's terms; empty (every row) when none applies.
    query::Condition to_condition() const;

    //! Reads the filter from decoded URL query pairs. Unknown keys are ignored; a repeated key
    //! or a value that does not read fails.
    static utils::Result<Query> from_pairs(
        const std::vector<std::pair<std::string, std::string>>& pairs);
};

//! Expands "YYYYMMDD[HH[MM[SS]]]" into RFC 3339 text with milliseconds and the given offset;
//! missing parts are 00 (or 23/59/59 with `end`). Fails on a text shorter than 8 characters or
//! one that ends inside a two-digit part.
utils::Result<std::string> i_to_time_utc(std::string_view text, bool end, std::int8_t offset);

}  // namespace tesvani::database::items::images
