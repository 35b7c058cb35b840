#pragma once

// Headers of server::route that write utils:: for the general utilities come before this
// namespace is opened.
#include "server/route/record.h"
#include "server/error.h"
#include "server/read/json.h"
#include "server/request.h"

#include <nlohmann/json.hpp>

namespace tesvani::server::route::utils {

//! A JSON object body read into T by `fill(body, out)`, whose field reads throw FieldError;
//! 415, 400 or 422 as the JSON readers say.
template <typename T, typename Fill>
::tesvani::utils::Result<T, error::Error> object_body(const Request& request, Fill fill) {
    auto body = read::json_value(request);
    if (!body) return std::move(body).error();
    if (!body->is_object()) return read::shape_error("expected an object");
    T out{};
    try {
        fill(*body, out);
    } catch (const read::FieldError& e) {
        return read::shape_error(e.what());
    }
    return out;
}

}  // namespace tesvani::server::route::utils
