/*
 * Reads typed fields out of one JSON object and remembers the first failure instead of throwing. A
 * caller builds a Reader, calls `required` or `optional` for each key and ends with `finish`. Once
 * something has failed, `find` returns null, so later reads leave their outputs untouched and a
 * single check at the end is enough.
 */
#include "database/items/json_fields.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <limits>

namespace tesvani::database::items::json_fields {

namespace {

std::optional<std::int32_t> to_int32(const nlohmann::json& value) {
    // Unsigned values are tested first because is_number_integer is also true for them. Read as
    // int64, 18446744073709551615 would become -1 and pass the range check below.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return {};
        return static_cast<std::int32_t>(v);
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v < std::numeric_limits<std::int32_t>::min() ||
            v > std::numeric_limits<std::int32_t>::max()) {
            return {};
        }
        return static_cast<std::int32_t>(v);
    }
    // Floating-point numbers end here too, so 3.0 is refused although its value is whole.
    return {};
}

}  // namespace

Reader::Reader(const nlohmann::json& body) : body_(body) {
    if (!body_.is_object()) fail("invalid type: expected a JSON object");
}

void Reader::fail(std::string message) {
    // Later messages are dropped, so the reported one names the earliest problem in reading order.
    if (!failure_) failure_ = std::move(message);
}

// Null under an optional key counts as absent. Under a required key it is returned as a value,
// which the string and integer overloads then reject by type and the Json overload accepts.
const nlohmann::json* Reader::find(std::string_view key, bool required) {
    if (failure_) return nullptr;
    const auto it = body_.find(key);
    if (it == body_.end() || (!required && it->is_null())) {
        if (required && it == body_.end()) fail(fmt::format("missing field `{}`", key));
        return nullptr;
    }
    return &*it;
}

void Reader::required(std::string_view key, std::string& out) {
    const auto* value = find(key, true);
    if (value == nullptr) return;
    // Leaves before the assignment, so `out` keeps its old value on a type mismatch.
    if (!value->is_string()) return fail(fmt::format("invalid type for `{}`: expected a string", key));
    out = value->get<std::string>();
}

void Reader::required(std::string_view key, std::int32_t& out) {
    const auto* value = find(key, true);
    if (value == nullptr) return;
    const auto number = to_int32(*value);
    if (!number) return fail(fmt::format("invalid type for `{}`: expected a 32-bit integer", key));
    out = *number;
}

void Reader::required(std::string_view key, entity::Json& out) {
    const auto* value = find(key, true);
    if (value != nullptr) out = entity::Json::of(*value);
}

// A missing or null key does not reset `out`; whatever the caller put there stays.
void Reader::optional(std::string_view key, std::optional<std::string>& out) {
    const auto* value = find(key, false);
    if (value == nullptr) return;
    if (!value->is_string()) return fail(fmt::format("invalid type for `{}`: expected a string", key));
    out = value->get<std::string>();
}

void Reader::optional(std::string_view key, std::optional<std::int32_t>& out) {
    const auto* value = find(key, false);
    if (value == nullptr) return;
    const auto number = to_int32(*value);
    if (!number) return fail(fmt::format("invalid type for `{}`: expected a 32-bit integer", key));
    out = *number;
}

void Reader::optional(std::string_view key, std::optional<bool>& out) {
    const auto* value = find(key, false);
    if (value == nullptr) return;
    if (!value->is_boolean()) return fail(fmt::format("invalid type for `{}`: expected a boolean", key));
    out = value->get<bool>();
}

void Reader::optional(std::string_view key, std::optional<entity::Json>& out) {
    const auto* value = find(key, false);
    if (value != nullptr) out = entity::Json::of(*value);
}

// Callable only on an rvalue, as in std::move(reader).finish(), because it moves the stored
// message out.
utils::Result<void> Reader::finish() && {
    if (failure_) return utils::Error(std::move(*failure_));
    return utils::ok();
}

}  // namespace tesvani::database::items::json_fields
