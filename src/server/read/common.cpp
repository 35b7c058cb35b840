/*
 * Holds the readers that route groups share and the step that turns a failed read into a
 * plain-text reply. Readers return either a value or an error carrying its status; the chain in
 * with passes the first such error to refuse.
 */
#include "server/read/common.h"

#include <fmt/core.h>

namespace tesvani::server::read {

Reply refuse(const error::Error& error) {
    auto [status, message] = error::split_status(error::report(error.inner()));
    return Reply::text(std::move(message), status);
}

error::Error query_refusal(const utils::Error& error) {
    return error::status(400,
                         fmt::format("Failed to deserialize query string: {}", error.describe()));
}

// Keys are read in the order page, limit, order_by, and the first unreadable one decides the
// error. An absent key stays none; a negative page is refused as unsigned, while a negative limit
// is read.
Read<database::query::pagination::Pagination> pagination(const Request& request) {
    auto query = Query::of(request);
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

Read<std::int32_t> path_id(const Request& request) { return path_i32(request, "id"); }

Read<const DatabaseConnectionExt*> db(const Request& request) {
    if (request.db == nullptr) {
        return error::status(
            500, "Missing request extension: Extension of type `DatabaseConnectionExt` was not found");
    }
    return request.db;
}

}  // namespace tesvani::server::read
