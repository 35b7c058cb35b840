/*
 * Serves the routes for the members of albums. Each path is bound to a handler and its readers; a
 * reader yields either an argument or a refusal, and the handler then works through a session or
 * passes the connection on. Lookups use the read-only connection and changes the read-write one.
 * Answers are rows, a bare count, a new id or, for changes that yield no value, one fixed ok body.
 */
#include "server/route/virtual_files.h"

#include "database/connection.h"
#include "database/entity/datetime.h"
#include "server/route/record.h"
#include "server/read/json.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace tesvani::server::route::virtual_files {

namespace {

namespace entity_files = database::entity::virtual_files;

// Bad UTF-8 bytes are replaced, where the library's default would throw.
std::string dump(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Turns a change without a value into an answer: its error unchanged, or the fixed ok body.
error::HandlerResult done(utils::Result<void> result) {
    if (!result) return std::move(result).error();
    return Reply::json(R"({"message":"ok"})");
}

// For rows already collected in a vector; the paged list uses the sink form of record::rows_reply
// instead.
Reply rows_reply(const std::vector<entity_files::Model>& rows) { return record::rows_reply(rows); }

read::Read<Query> read_filter(const Request& request) {
    return read::query_record<Query, &Query::from_query>(request);
}

// Both parameters are read before either is checked for presence, so an unreadable `relational_id`
// is reported even when `relational_table` is absent. An id of 0 counts as present, since the test
// is on the optional and not on its number.
read::Read<RelationalQuery> read_relational(const Request& request) {
    auto query = read::Query::of(request);
    if (!query) return std::move(query).error();
    auto table = query->text("relational_table");
    if (!table) return std::move(table).error();
    auto id = query->i32("relational_id");
    if (!id) return std::move(id).error();
    if (!*table) return read::query_refusal(utils::Error("missing field `relational_table`"));
    if (!*id) return read::query_refusal(utils::Error("missing field `relational_id`"));
    return RelationalQuery{std::move(**table), **id};
}

read::Read<VirtualFile> read_member(const Request& request) {
    return read::body_record<VirtualFile, &VirtualFile::from_json>(request);
}

read::Read<ImageMove> read_move(const Request& request) {
    return read::json_body<ImageMove>(request);
}

}  // namespace

// Kept out of the unnamed namespace so that argument-dependent lookup finds it through ImageMove
// when read_move converts a body.
void from_json(const nlohmann::json& body, ImageMove& out) {
    read::field(body, "id", out.id);
    read::field(body, "dir_id", out.dir_id);
}

error::HandlerResult list(Pagination page, Query filter, const DatabaseConnectionExt* db) {
    auto session = db->read_only.acquire();
    if (!session) return std::move(session).error();
    // The lambda borrows the filter, page and session, so it is valid only while this call runs.
    return record::rows_reply(
        &entity_files::append_json, static_cast<std::size_t>(page.page_size()),
        [&](database::RowSink& out) { return VirtualFile::find_ext(filter, page, *session, out); });
}

error::HandlerResult count(Query filter, const DatabaseConnectionExt* db) {
    auto session = db->read_only.acquire();
    if (!session) return std::move(session).error();
    auto total = VirtualFile::count(filter, *session);
    if (!total) return std::move(total).error();
    // Sent as a bare JSON number; no matching member answers 0 and is not an error.
    return Reply::json(std::to_string(*total));
}

error::HandlerResult find_one(std::int32_t id, const DatabaseConnectionExt* db) {
    auto session = db->read_only.acquire();
    if (!session) return std::move(session).error();
    auto row = entity_files::find_by_id(*session, id);
    if (!row) return std::move(row).error();
    // The query ran but found no row: the client gets an error naming the id instead of an empty
    // body.
    if (!*row) {
        return error::Error(
            utils::Error(fmt::format("RecordNotFound Error: virtual_files - {}资源不存在!", id)));
    }
    return record::row_reply(**row);
}

error::HandlerResult create(const DatabaseConnectionExt* db, VirtualFile body) {
    auto row = body.to_model();
    // Overwrites whatever to_model put there, so the creation time comes from the server's clock,
    // in UTC.
    row.created_at = database::entity::DateTime::now_utc();
    // VirtualFile::create works on a session, so one is taken here; the other changes pass the
    // connection itself.
    auto session = db->read_write.acquire();
    if (!session) return std::move(session).error();
    auto id = VirtualFile::create(row, *session);
    if (!id) return std::move(id).error();
    return Reply::json(dump(nlohmann::ordered_json{{"id", *id}}));
}

error::HandlerResult update(const DatabaseConnectionExt* db, std::int32_t id, VirtualFile body) {
    return done(VirtualFile::update(db->read_write, id, body));
}

error::HandlerResult remove(std::int32_t id, const DatabaseConnectionExt* db) {
    return done(VirtualFile::remove(db->read_write, id));
}

error::HandlerResult disable(std::int32_t id, const DatabaseConnectionExt* db) {
    return done(VirtualFile::disable(db->read_write, id));
}

error::HandlerResult restore(std::int32_t id, const DatabaseConnectionExt* db) {
    return done(VirtualFile::restore(db->read_write, id));
}

error::HandlerResult clean(const DatabaseConnectionExt* db) {
    return done(VirtualFile::clean(db->read_write));
}

error::HandlerResult find_by_relational_id(RelationalQuery query,
                                           const DatabaseConnectionExt* db) {
    auto session = db->read_only.acquire();
    if (!session) return std::move(session).error();
    auto rows = VirtualFile::find_by_relational_id(*session, query.relational_table,
                                                   query.relational_id);
    // Only a failed query is an error here; unlike in find_one, finding no rows is not checked
    // for.
    if (!rows) return std::move(rows).error();
    return rows_reply(*rows);
}

error::HandlerResult insert_dir(const DatabaseConnectionExt* db, ImageMove body) {
    // Refused before anything is written: with a `dir_id` of 0 an empty list would ask for a new
    // album with nothing to file in it.
    if (body.id.empty()) return error::Error(utils::Error("参数错误"));
    return done(VirtualFile::insert_dir(db->read_write, body.id, body.dir_id));
}

// Readers are listed in the order of each handler's parameters, which is why `read::db` comes
// first for some routes and last for others.
Router entry() {
    using read::with;
    Router r;
    r.get("/", with(list, read::pagination, read_filter, read::db));
    r.post("/", with(create, read::db, read_member));
    r.del("/", with(clean, read::db));
    // This path and "/relational" also fit the pattern "/:id", so they are registered ahead of it.
    r.get("/count", with(count, read_filter, read::db));
    r.get("/relational", with(find_by_relational_id, read_relational, read::db));
    r.post("/dir", with(insert_dir, read::db, read_move));
    r.get("/:id", with(find_one, read::path_id, read::db));
    r.put("/:id", with(update, read::db, read::path_id, read_member));
    r.del("/:id", with(remove, read::path_id, read::db));
    r.patch("/:id", with(disable, read::path_id, read::db));
    // HTTP sends no body in reply to HEAD, so a client sees the outcome of a restore only in the
    // status and headers.
    r.head("/:id", with(restore, read::path_id, read::db));
    return r;
}

}  // namespace tesvani::server::route::virtual_files
