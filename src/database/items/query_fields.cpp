/*
 * Turns query pairs into typed optional fields, reporting only the first failure. The single-key
 * reads go through `find`, which gives nothing once a failure is kept, so a caller can read all
 * its keys in a row and check once, with `finish`. An absent key leaves its output as it was.
 */
#include "database/items/query_fields.h"

#include "database/query/condition.h"
#include "database/query/time_range.h"

#include <fmt/core.h>

#include <limits>

namespace tesvani::database::items::query_fields {

void Reader::fail(std::string message) {
    if (!failure_) failure_ = utils::Error(std::move(message));
}

const std::string* Reader::find(std::string_view key) {
    if (failure_) return nullptr;
    const std::string* found = nullptr;
    // The scan goes on after a match, since only a full pass reveals a second use of the key.
    for (const auto& [name, value] : pairs_) {
        if (name != key) continue;
        if (found != nullptr) {
            fail(fmt::format("duplicate field `{}`", key));
            return nullptr;
        }
        found = &value;
    }
    return found;
}

// A key with an empty value still counts as present and sets an empty string.
void Reader::read(std::string_view key, std::optional<std::string>& out) {
    if (const auto* value = find(key)) out = *value;
}

void Reader::read(std::string_view key, std::optional<std::int32_t>& out) {
    const auto* value = find(key);
    if (value == nullptr) return;
    const auto number = query::parse_signed(*value);
    // Checked before the cast, so 2147483648 is refused instead of wrapping to a negative number.
    if (!number || *number < std::numeric_limits<std::int32_t>::min() ||
        *number > std::numeric_limits<std::int32_t>::max()) {
        return fail(fmt::format("invalid value for `{}`: expected a 32-bit integer", key));
    }
    out = static_cast<std::int32_t>(*number);
}

void Reader::read(std::string_view key, std::optional<bool>& out) {
    const auto* value = find(key);
    if (value == nullptr) return;
    if (*value == "true") {
        out = true;
    } else if (*value == "false") {
        out = false;
    } else {
        fail(fmt::format("invalid value for `{}`: expected true or false", key));
    }
}

void Reader::read_range(query::time_range::TimeRangeQuery& out) {
    if (failure_) return;
    // Gets all the pairs and looks up its own keys; `out` is replaced only on success.
    auto range = query::time_range::TimeRangeQuery::from_query(pairs_);
    if (!range) {
        failure_ = std::move(range).error();
        return;
    }
    out = std::move(*range);
}

utils::Result<void> Reader::finish() && {
    if (failure_) return std::move(*failure_);
    return utils::ok();
}

}  // namespace tesvani::database::items::query_fields
