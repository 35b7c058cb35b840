#pragma once

#include "server/error.h"
#include "server/request.h"
#include "utils/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Typed reads of the URL query string (form encoding). Malformed input gives a 400 error.
namespace tesvani::server::read {

//! The decoded key/value pairs of a query string, in order.
class Query {
public:
    //! Splits at "&" and "=", turns "+" into a blank and decodes %XX escapes. Fails with 400 on a
    //! broken escape.
    static utils::Result<Query, error::Error> parse(std::string_view raw);
    //! The query of a request (empty when it has none).
    static utils::Result<Query, error::Error> of(const Request& request);

    //! The first value of `key`, when present.
    std::optional<std::string_view> get(std::string_view key) const;
    const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

    //! Typed optional fields: absent gives none; present but unreadable gives a 400 error naming
    //! the key.
    utils::Result<std::optional<std::string>, error::Error> text(std::string_view key) const;
    utils::Result<std::optional<std::int32_t>, error::Error> i32(std::string_view key) const;
    utils::Result<std::optional<std::int64_t>, error::Error> i64(std::string_view key) const;
    utils::Result<std::optional<std::uint64_t>, error::Error> u64(std::string_view key) const;
    utils::Result<std::optional<double>, error::Error> f64(std::string_view key) const;
    //! A 32-bit float; unlike `f64` the words inf, infinity and nan (any case) are read.
    utils::Result<std::optional<float>, error::Error> f32(std::string_view key) const;
    utils::Result<std::optional<std::uint8_t>, error::Error> u8(std::string_view key) const;
    //! A list field: any value given for it is refused, as a list cannot be written in a URL.
    std::optional<error::Error> refuse_list(std::string_view key) const;
    //! "true" or "false".
    utils::Result<std::optional<bool>, error::Error> boolean(std::string_view key) const;

private:
    std::vector<std::pair<std::string, std::string>> pairs_;
};

//! The 400 refusal of a required key that the query string lacks.
error::Error missing_field(std::string_view key);
//! A required field: `value` itself, or the missing-field refusal of `key`.
template <typename T>
utils::Result<T, error::Error> required(utils::Result<std::optional<T>, error::Error> value,
                                        std::string_view key) {
    if (!value) return std::move(value).error();
    if (!*value) return missing_field(key);
    return std::move(**value);
}

//! Decodes a form-encoded component ("+" is a blank); none on a broken %XX escape.
std::optional<std::string> form_decode(std::string_view text);

//! A path capture as a signed 32-bit integer; 400 when it is not one.
utils::Result<std::int32_t, error::Error> path_i32(const Request& request, std::string_view name);
//! A path capture as text; 400 when the route has no such capture.
utils::Result<std::string, error::Error> path_text(const Request& request, std::string_view name);

}  // namespace tesvani::server::read
