#pragma once

#include "database/row_sinks.h"
#include "server/error.h"
#include "server/read/json.h"
#include "server/read/query.h"
#include "server/request.h"
#include "utils/error.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// Pieces shared by the record resources' routes: the readers of a filter and a body record and
// the common replies. Each reader fills one record or refuses the request.
namespace tesvani::server::route::record {

//! {"message":"ok"}.
Reply ok();
//! The not-found error of a one-row read: "RecordNotFound Error: <what>" (status 500).
error::Error not_found(std::string_view what);
//! A JSON reply of `value`; texts that are not valid UTF-8 are replaced, not refused.
Reply json_reply(const nlohmann::ordered_json& value);

//! The JSON array of entity rows, each written by its entity's `append_json` (the same text
//! as its `to_json` dumped).
template <typename Rows>
Reply rows_reply(const Rows& rows) {
    std::string out;
    out.reserve(64 + rows.size() * 512);
    out += '[';
    for (const auto& row : rows) {
        if (out.size() > 1) out += ',';
        append_json(out, row);
        // Rows of one list are alike in length: room for the rest at once, not by doubling.
        if (&row == &*rows.begin()) out.reserve(out.size() * (rows.size() + rows.size() / 4) + 64);
    }
    out += ']';
    return Reply::json(std::move(out));
}

//! The JSON array of the rows `fill(out)` hands to `out` while it reads them, each written
//! by `write` (an entity's `append_json` of a row in place) with no models between: the same
//! text as `rows_reply` of the models. `expected` is the page size.
template <typename Fill>
error::HandlerResult rows_reply(database::JsonRows::Write write, std::size_t expected, Fill&& fill) {
    database::JsonRows out(write, expected);
    if (auto filled = std::forward<Fill>(fill)(out); !filled) return std::move(filled).error();
    return Reply::json(std::move(out).take());
}

//! One entity row's JSON object.
template <typename Model>
Reply row_reply(const Model& row) {
    std::string out;
    append_json(out, row);
    return Reply::json(std::move(out));
}

//! The filter record F of the query string through F::from_query; 400 when it does not read.
template <typename F>
utils::Result<F, error::Error> filter(const Request& request) {
    auto query = read::Query::of(request);
    if (!query) return std::move(query).error();
    auto out = F::from_query(query->pairs());
    if (!out) {
        return error::status(400, fmt::format("Failed to deserialize query string: {}", out.error().describe()));
    }
    return std::move(*out);
}

//! The array form of a record (every member's value, in `names` order) as its object form;
//! none when the array has another length.
std::optional<nlohmann::json> array_as_object(const nlohmann::json& array, std::initializer_list<const char*> names);

//! The body record B through B::from_json: 415 or 400 as the JSON reader says, 422 when the
//! record does not read. An array body is the record's members in `names` order.
template <typename B>
utils::Result<B, error::Error> body(const Request& request, std::initializer_list<const char*> names) {
    auto value = read::json_value(request);
    if (!value) return std::move(value).error();
    if (value->is_array()) {
        auto object = array_as_object(*value, names);
        if (!object) return read::shape_error(fmt::format("invalid length {}, expected {} elements", value->size(), names.size()));
        *value = std::move(*object);
    }
    auto out = B::from_json(*value);
    if (!out) return read::shape_error(out.error().describe());
    return std::move(*out);
}

}  // namespace tesvani::server::route::record
