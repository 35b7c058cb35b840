/*
 * Reads, counts, inserts and rewrites image rows for the basic image routes, and supplies the ok
 * and row-list replies that other image handlers can share. Reads take the read-only connection
 * and writes the read-write one. A failed session or query becomes the error reply before its
 * result is touched, and the row bodies are formatted by the record helpers.
 */
#include "server/route/images/items.h"

#include "database/connection.h"
#include "database/entity/datetime.h"
#include "server/route/record.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace tesvani::server::route::images {
namespace {

namespace entity_images = database::entity::images;
using database::items::images::Image;

// Stored texts are not guaranteed UTF-8 (file names): replace bad bytes instead of failing.
std::string dump(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

Reply ok_reply() { return Reply::json(R"({"message":"ok"})"); }

Reply rows_reply(const std::vector<entity_images::Model>& rows) {
    return record::rows_reply(rows);
}

error::HandlerResult list(database::query::pagination::Pagination page,
                          database::items::images::Query filter, const DatabaseConnectionExt* db) {
    auto session = db->read_only.acquire();
    if (!session) return std::move(session).error();
    // The lambda borrows the session, filter and page by reference, so it has to run before list
    // returns. find_ext hands its rows to the sink, and no vector of rows is built here.
    return record::rows_reply(&entity_images::append_json, static_cast<std::size_t>(page.page_size()),
                              [&](database::RowSink& out) { return Image::find_ext(filter, page, *session, out); });
}

error::HandlerResult find_one(std::int32_t id, const DatabaseConnectionExt* db) {
    auto session = db->read_only.acquire();
    if (!session) return std::move(session).error();
    auto row = entity_images::find_by_id(*session, id);
    if (!row) return std::move(row).error();
    // An empty optional means the query worked but no row has this id; it gets its own message,
    // while a failed query was passed on above.
    if (!*row) {
        return error::Error(
            utils::Error(fmt::format("RecordNotFound Error: images - {}资源不存在!", id)));
    }
    return record::row_reply(**row);
}

error::HandlerResult count(database::items::images::Query filter, const DatabaseConnectionExt* db) {
    auto session = db->read_only.acquire();
    if (!session) return std::move(session).error();
    auto total = Image::count(filter, *session);
    if (!total) return std::move(total).error();
    return Reply::json(std::to_string(*total));
}

error::HandlerResult find_by_ids(const DatabaseConnectionExt* db, IDQuery body) {
    auto rows = Image::find_by_id_list(body.id, db->read_only);
    if (!rows) return std::move(rows).error();
    return rows_reply(*rows);
}

error::HandlerResult create(const DatabaseConnectionExt* db, database::items::images::Image body) {
    auto row = body.to_model();
    // Set after to_model, so a creation time sent by the client is overwritten.
    row.created_at = database::entity::DateTime::now_utc();
    auto session = db->read_write.acquire();
    if (!session) return std::move(session).error();
    auto id = entity_images::insert(*session, row);
    if (!id) {
        const std::string& cause = id.error().root_cause();
        // The duplicate is recognised by SQLite's own wording, so this text must stay as the
        // library writes it. Any other cause is passed on below as a quoted and escaped JSON
        // string.
        if (cause.find("UNIQUE constraint failed") != std::string::npos) {
            return error::Error(utils::Error("今日记录已添加！"));
        }
        return error::Error(utils::Error("添加失败: " + dump(nlohmann::ordered_json(cause))));
    }
    return Reply::json(dump(nlohmann::ordered_json{{"id", *id}}));
}

error::HandlerResult update(const DatabaseConnectionExt* db, std::int32_t id,
                            database::items::images::Image body) {
    auto row = body.to_model();
    // The id of the path wins over one in the body: a record carrying id 7 sent to /5 rewrites row
    // 5.
    row.id = id;
    row.updated_at = std::optional(database::entity::DateTime::now_utc());
    auto session = db->read_write.acquire();
    if (!session) return std::move(session).error();
    auto updated = entity_images::update(*session, row);
    if (!updated) return std::move(updated).error();
    return ok_reply();
}

}  // namespace tesvani::server::route::images
