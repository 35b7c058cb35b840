#pragma once

#include "utils/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tesvani::database::query::time_range {
struct TimeRangeQuery;
}

// Reading list filters from decoded URL query pairs: each key at most once, integers in
// decimal, booleans only as "true" or "false", keys that the filter does not know ignored.
namespace tesvani::database::items::query_fields {

using Pairs = std::vector<std::pair<std::string, std::string>>;

//! Reads the keys of one filter; the first failure is kept and reported by `finish`.
class Reader {
public:
    //! `pairs` must stay alive while the reader is used.
    explicit Reader(const Pairs& pairs) : pairs_(pairs) {}

    void read(std::string_view key, std::optional<std::string>& out);
    void read(std::string_view key, std::optional<std::int32_t>& out);
    void read(std::string_view key, std::optional<bool>& out);
    //! The flattened date range (`begin`, `end`, `range_at`).
    void read_range(query::time_range::TimeRangeQuery& out);

    //! Success, or the first failure ("duplicate field `type`", "invalid value ...").
    utils::Result<void> finish() &&;

private:
    // The single value of `key`; none when absent, duplicated or already failed.
    const std::string* find(std::string_view key);
    void fail(std::string message);

    const Pairs& pairs_;
    std::optional<utils::Error> failure_;
};

}  // namespace tesvani::database::items::query_fields
