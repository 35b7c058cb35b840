/*
 * Serves stored key/value rows over HTTP: readers take the arguments from the request, a handler
 * runs the query, and the row, a number or an acknowledgement goes back. Lookups use the read_only
 * side of the connection and changes the read_write side. The entry with the key "config" is
 * special: create and update check its text as settings first, store it next and apply it to the
 * running process last, so a refused or unsaved document changes nothing.
 */
#include "server/route/kv.h"

#include "config/config.h"
#include "database/connection.h"
#include "database/entity/kv.h"
#include "database/items/kv.h"
#include "database/items/records.h"
#include "server/database_ext.h"
#include "server/read/common.h"
#include "server/route/record.h"

namespace tesvani::server::route::kv {
namespace {

namespace entity = database::entity::kv;
namespace records = database::items::records;
using database::items::kv::KV;
using Filter = database::items::kv::Query;

// The table description the handlers share. As a function-local static it is built on the first
// call, and only once even when requests race for it.
const records::Table& table() {
    static const records::Table TABLE{entity::Entity::TABLE, entity::select_list(), entity::COLUMN_NAMES};
    return TABLE;
}

// The settings document is checked before it is stored: a document the loader refuses would be
// kept, never applied, and missed again at every start.
utils::Result<std::optional<config::Config>, error::Error> settings_of(const KV& entry) {
    // An empty optional means the entry holds no settings, which tells create and update that
    // there is nothing to apply.
    if (entry.key != "config") return std::optional<config::Config>{};
    // With exceptions switched off, malformed text gives a discarded value instead of a throw, so
    // the refusal is left to from_json.
    auto parsed = nlohmann::json::parse(entry.value.text, nullptr, false);
    auto settings = config::Config::from_json(parsed);
    if (!settings) return error::Error(utils::Error(settings.error().describe()));
    return std::optional<config::Config>(std::move(*settings));
}

error::HandlerResult list(database::query::pagination::Pagination page, Filter filter,
                          const DatabaseConnectionExt* db) {
    auto session = db->read_only.acquire();
    if (!session) return std::move(session).error();
    // The callback borrows the session, filter and page by reference, so it may only run while
    // this call is in progress.
    return record::rows_reply(&entity::append_json, static_cast<std::size_t>(page.page_size()),
                              [&](database::RowSink& out) {
                                  return database::rows_read(
                                      records::page(*session, table(), filter.to_condition(), page, out));
                              });
}

error::HandlerResult create(const DatabaseConnectionExt* db, KV entry) {
    auto settings = settings_of(entry);
    if (!settings) return std::move(settings).error();
    auto id = KV::upsert(entry, db->read_write);
    if (!id) return std::move(id).error();
    // Reached only after the row is stored. The outer result was checked above; this tests the
    // inner optional, which is filled for the "config" key alone.
    if (*settings) config::Config::apply(**settings);
    return record::json_reply({{"id", *id}});
}

error::HandlerResult clean(const DatabaseConnectionExt* db) {
    auto done = records::clean(db->read_write, table().name, {});
    if (!done) return std::move(done).error();
    return record::ok();
}

error::HandlerResult find_one(std::int32_t id, const DatabaseConnectionExt* db) {
    auto session = db->read_only.acquire();
    if (!session) return std::move(session).error();
    auto row = entity::find_by_id(*session, id);
    if (!row) return std::move(row).error();
    // Two layers again: a failed query has returned above, and an empty optional here means that
    // no row has this id.
    if (!*row) return record::not_found(fmt::format("kv - {}资源不存在!", id));
    return record::row_reply(**row);
}

error::HandlerResult update(const DatabaseConnectionExt* db, std::int32_t id, KV entry) {
    auto settings = settings_of(entry);
    if (!settings) return std::move(settings).error();
    entity::ActiveModel row;
    // The id comes from the path, so the URL and not the body decides which row changes.
    row.id = id;
    row.key = entry.key;
    row.value = entry.value;
    row.status = entry.status;
    auto session = db->read_write.acquire();
    if (!session) return std::move(session).error();
    auto updated = entity::update(*session, row);
    if (!updated) return std::move(updated).error();
    if (*settings) config::Config::apply(**settings);
    return record::ok();
}

error::HandlerResult remove(std::int32_t id, const DatabaseConnectionExt* db) {
    auto done = records::remove(db->read_write, table().name, id);
    if (!done) return std::move(done).error();
    return record::ok();
}

error::HandlerResult disable(std::int32_t id, const DatabaseConnectionExt* db) {
    // disable and restore make the same call and differ only in the last argument, so a change to
    // one usually belongs in the other too.
    auto done = records::mark_deleted(db->read_write, table().name, id, true);
    if (!done) return std::move(done).error();
    return record::ok();
}

error::HandlerResult restore(std::int32_t id, const DatabaseConnectionExt* db) {
    auto done = records::mark_deleted(db->read_write, table().name, id, false);
    if (!done) return std::move(done).error();
    return record::ok();
}

error::HandlerResult find_one_by_key(std::string key, const DatabaseConnectionExt* db) {
    auto session = db->read_only.acquire();
    if (!session) return std::move(session).error();
    auto row = records::find_by(*session, table(), "key", database::Value(key));
    if (!row) return std::move(row).error();
    if (!*row) return record::not_found("kv 资源不存在!");
    // Unlike find_one, this lookup yields a raw row, which has to be turned into the model before
    // row_reply can write it; that step can fail by itself.
    auto model = entity::from_row(**row);
    if (!model) return std::move(model).error();
    return record::row_reply(*model);
}

error::HandlerResult count(Filter filter, const DatabaseConnectionExt* db) {
    auto session = db->read_only.acquire();
    if (!session) return std::move(session).error();
    auto total = records::count(*session, table().name, filter.to_condition());
    if (!total) return std::move(total).error();
    // A bare number is a complete JSON document, so the count needs no object around it.
    return Reply::json(std::to_string(*total));
}

utils::Result<std::string, error::Error> read_key(const Request& request) {
    return read::path_text(request, "key");
}

utils::Result<KV, error::Error> read_body(const Request& request) {
    return record::body<KV>(request, {"key", "value", "status"});
}

}  // namespace

Router entry() {
    using read::with;
    constexpr auto read_db = read::db;
    constexpr auto read_pagination = read::pagination;
    constexpr auto read_path_id = read::path_id;
    Router r;
    // The readers stand in the order of the handler's parameters; reordering a signature means
    // reordering its line here.
    r.get("/", with(list, read_pagination, record::filter<Filter>, read_db));
    r.post("/", with(create, read_db, read_body));
    r.del("/", with(clean, read_db));
    r.get("/:id", with(find_one, read_path_id, read_db));
    r.put("/:id", with(update, read_db, read_path_id, read_body));
    r.del("/:id", with(remove, read_path_id, read_db));
    // On "/:id" the method alone tells the handlers apart: PATCH sets the deleted mark, and HEAD
    // clears it although it is usually a read.
    r.patch("/:id", with(disable, read_path_id, read_db));
    r.head("/:id", with(restore, read_path_id, read_db));
    r.get("/key/:key", with(find_one_by_key, read_key, read_db));
    r.get("/count", with(count, record::filter<Filter>, read_db));
    return r;
}

}  // namespace tesvani::server::route::kv
