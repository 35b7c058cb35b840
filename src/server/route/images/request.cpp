#include "server/route/images/request.h"

#include "server/read/json.h"
#include "server/read/query.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace tesvani::server::route::images {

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

Read<database::items::images::Query> read_filter(const Request& request) {
    using database::items::images::Query;
    return read::query_record<Query, &Query::from_pairs>(request);
}

Read<FindDirIdQuery> read_dir_query(const Request& request) {
    auto query = read::Query::of(request);
    if (!query) return std::move(query).error();
    auto by_hash = query->boolean("by_hash");
    if (!by_hash) return std::move(by_hash).error();
    return FindDirIdQuery{*by_hash};
}

Read<IDQuery> read_id_body(const Request& request) { return read::json_body<IDQuery>(request); }

Read<database::items::images::Image> read_image_body(const Request& request) {
    return read::body_record<database::items::images::Image,
                             &database::items::images::Image::from_json>(request);
}

}  // namespace tesvani::server::route::images
