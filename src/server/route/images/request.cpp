#include "server/route/images/request.h"

#include "server/read/json.h"
#include "server/read/query.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace tesvani::server::route::images {
namespace {

error::Error query_refusal(const utils::Error& error) {
    return error::status(400,
                         fmt::format("Failed to deserialize query string: {}", error.describe()));
}

}  // namespace

// The JSON reader of the id list; the array form fills the fields in order.
void from_json(const nlohmann::json& body, IDQuery& out) {
    if (body.is_array()) {
        if (body.empty()) {
            throw read::FieldError("invalid length 0, expected struct IDQuery with 1 element");
        }
        if (body.size() > 1) {
            throw read::FieldError(fmt::format(
                "invalid length {}, expected struct IDQuery with 1 element", body.size()));
        }
        if (!body[0].is_array()) throw read::FieldError("id: invalid type, expected a sequence");
        for (std::size_t i = 0; i < body[0].size(); ++i) {
            std::int32_t value = 0;
            read::convert(body[0][i], fmt::format("id[{}]", i), value);
            out.id.push_back(value);
        }
        return;
    }
    if (!body.is_object()) throw read::FieldError("invalid type, expected struct IDQuery");
    auto it = body.find("id");
    if (it == body.end()) throw read::FieldError("missing field `id`");
    if (!it->is_array()) throw read::FieldError("id: invalid type, expected a sequence");
    out.id.reserve(it->size());
    for (std::size_t i = 0; i < it->size(); ++i) {
        std::int32_t value = 0;
        read::convert((*it)[i], fmt::format("id[{}]", i), value);
        out.id.push_back(value);
    }
}

Read<database::query::pagination::Pagination> read_pagination(const Request& request) {
    auto query = read::Query::of(request);
    if (!query) return std::move(query).error();
    database::query::pagination::Pagination out;
    auto page = query->u64("page");
    if (!page) return std::move(page).error();
    auto limit = query->i64("limit");
    if (!limit) return std::move(limit).error();
    auto order_by = query->text("order_by");
    if (!order_by) return std::move(order_by).error();
    out.page = *page;
    out.limit = *limit;
    out.order_by = std::move(*order_by);
    return out;
}

Read<database::items::images::Query> read_filter(const Request& request) {
    auto query = read::Query::of(request);
    if (!query) return std::move(query).error();
    auto filter = database::items::images::Query::from_pairs(query->pairs());
    if (!filter) return query_refusal(filter.error());
    return std::move(*filter);
}

Read<FindDirIdQuery> read_dir_query(const Request& request) {
    auto query = read::Query::of(request);
    if (!query) return std::move(query).error();
    auto by_hash = query->boolean("by_hash");
    if (!by_hash) return std::move(by_hash).error();
    return FindDirIdQuery{*by_hash};
}

Read<std::int32_t> read_path_id(const Request& request) { return read::path_i32(request, "id"); }

Read<const DatabaseConnectionExt*> read_db(const Request& request) {
    if (request.db == nullptr) {
        return error::status(
            500, "Missing request extension: Extension of type `DatabaseConnectionExt` was not found");
    }
    return request.db;
}

Read<IDQuery> read_id_body(const Request& request) { return read::json_body<IDQuery>(request); }

Read<database::items::images::Image> read_image_body(const Request& request) {
    auto body = read::json_value(request);
    if (!body) return std::move(body).error();
    auto image = database::items::images::Image::from_json(*body);
    if (!image) return read::shape_error(image.error().describe());
    return std::move(*image);
}

Reply refuse(const error::Error& error) {
    auto [status, message] = error::split_status(error::report(error.inner()));
    return Reply::text(std::move(message), status);
}

}  // namespace tesvani::server::route::images
