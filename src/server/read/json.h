#pragma once

#include "server/error.h"
#include "server/request.h"
#include "utils/error.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

// Typed reads of JSON request bodies. Route files that read a body include this header; a body
// that is not JSON, or not of the record's shape, becomes a 4xx error, never a crash.
namespace tesvani::server::read {

//! Thrown by the field helpers inside a record's from_json; caught by json_body.
class FieldError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

//! Whether the request declares a JSON body ("application/json", or a "+json" type).
bool has_json_content_type(const Request& request);
//! Parses the body as JSON: 415 without a JSON content type, 400 on a syntax error, a member
//! given twice in one object, or nesting deeper than utils::json::MAX_DEPTH.
utils::Result<nlohmann::json, error::Error> json_value(const Request& request);
//! The 422 error of a body that does not fit its record.
error::Error shape_error(std::string_view what);

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

template <typename T>
void convert(const nlohmann::json& value, std::string_view key, T& out) {
    if constexpr (std::is_same_v<T, bool>) {
        if (!value.is_boolean()) throw FieldError(fmt::format("{}: expected a boolean", key));
        out = value.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
        bool fits = false;
        if (value.is_number_unsigned()) {
            fits = value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
        } else if (value.is_number_integer()) {
            auto v = value.get<std::int64_t>();
            fits = v >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
                   (v < 0 || static_cast<std::uint64_t>(v) <= static_cast<std::uint64_t>(std::numeric_limits<T>::max()));
        }
        if (!fits) throw FieldError(fmt::format("{}: expected an integer that fits", key));
        out = value.get<T>();
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!value.is_number()) throw FieldError(fmt::format("{}: expected a number", key));
        out = value.get<T>();
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!value.is_string()) throw FieldError(fmt::format("{}: expected a string", key));
        out = value.get<std::string>();
    } else if constexpr (IsVector<T>::value) {
        if (!value.is_array()) throw FieldError(fmt::format("{}: expected a sequence", key));
        out.clear();
        out.reserve(value.size());
        for (const auto& element : value) {
            typename T::value_type item{};
            convert(element, key, item);
            out.push_back(std::move(item));
        }
    } else {
        out = value.get<T>();
    }
}

//! A required member: missing or of the wrong type throws FieldError.
template <typename T>
void field(const nlohmann::json& object, const char* key, T& out) {
    auto it = object.find(key);
    if (it == object.end()) throw FieldError(fmt::format("missing field `{}`", key));
    convert(*it, key, out);
}

//! An optional member: missing or null gives none; a wrong type throws FieldError.
template <typename T>
void optional_field(const nlohmann::json& object, const char* key, std::optional<T>& out) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        out.reset();
        return;
    }
    T value{};
    convert(*it, key, value);
    out = std::move(value);
}

//! The body read into T through T's from_json (ADL). 415, 400 or 422 on failure.
template <typename T>
utils::Result<T, error::Error> json_body(const Request& request) {
    auto value = json_value(request);
    if (!value) return std::move(value).error();
    try {
        if (!value->is_object() && !value->is_array()) throw FieldError("expected an object");
        return value->template get<T>();
    } catch (const FieldError& e) {
        return shape_error(e.what());
    } catch (const nlohmann::json::exception& e) {
        return shape_error(e.what());
    }
}

//! A record read from the body by `Parse` (a record's own from_json). 415, 400 or 422 on
//! failure.
template <typename T, utils::Result<T> (*Parse)(const nlohmann::json&)>
utils::Result<T, error::Error> body_record(const Request& request) {
    auto body = json_value(request);
    if (!body) return std::move(body).error();
    auto record = Parse(*body);
    if (!record) return shape_error(record.error().describe());
    return std::move(*record);
}

}  // namespace tesvani::server::read
