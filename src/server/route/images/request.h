#pragma once

#include "database/items/images.h"
#include "database/items/images_query.h"
#include "database/query/pagination.h"
#include "server/database_ext.h"
#include "server/error.h"
#include "server/request.h"
#include "server/router.h"
#include "utils/error.h"

#include <cstdint>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

// The request records of the image routes and the readers that fill them. A read that fails is
// answered by `refuse` with plain text, before the handler runs.
namespace tesvani::server::route::images {

//! Body of the id-list routes: `id`, a list of image (or face) ids.
struct IDQuery {
    std::vector<std::int32_t> id;
};

//! Third query record of the album list: match members by content hash.
struct FindDirIdQuery {
    std::optional<bool> by_hash;
};

template <typename T>
using Read = utils::Result<T, error::Error>;

//! The paging keys (`page`, `limit`, `order_by`) of the query string.
Read<database::query::pagination::Pagination> read_pagination(const Request& request);
//! The image filter of the query string.
Read<database::items::images::Query> read_filter(const Request& request);
//! `by_hash` of the query string.
Read<FindDirIdQuery> read_dir_query(const Request& request);
//! The path id (a signed 32-bit integer).
Read<std::int32_t> read_path_id(const Request& request);
//! The database extension; it must outlive the request.
Read<const DatabaseConnectionExt*> read_db(const Request& request);
//! The JSON body as an id list: an object {"id": [...]} or the array form [[...]].
Read<IDQuery> read_id_body(const Request& request);
//! The JSON body as an image record.
Read<database::items::images::Image> read_image_body(const Request& request);

//! The plain-text refusal of a failed read: the status and text it carries.
Reply refuse(const error::Error& error);

//! A route handler that runs `readers` in order on the request, refuses on the first failure,
//! and otherwise calls `handler` with the values read.
template <typename F, typename... Readers>
Handler with(F handler, Readers... readers) {
    return [handler, readers...](Request& request) -> error::HandlerResult {
        std::tuple<std::optional<std::decay_t<decltype(*readers(request))>>...> values;
        std::optional<Reply> refusal;
        auto step = [&](auto& slot, auto reader) {
            if (refusal) return;
            auto value = reader(request);
            if (!value) {
                refusal = refuse(value.error());
                return;
            }
            slot = std::move(*value);
        };
        // Reads run left to right: the body reader is always listed last.
        std::apply([&](auto&... slot) { (step(slot, readers), ...); }, values);
        if (refusal) return std::move(*refusal);
        return std::apply([&](auto&... slot) { return handler(std::move(*slot)...); }, values);
    };
}

}  // namespace tesvani::server::route::images
