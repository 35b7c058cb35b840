/*
 * Serves one database table over HTTP: listing, counting, finding, updating, removing and clearing
 * rows. The router built at the end binds each path to a handler through `with`, whose readers
 * stand in the order of the handler's parameters. Handlers that read acquire a session from
 * db->read_only and hold it until they return, while handlers that change rows work on
 * db->read_write. Each handler returns at the first failing step and hands that error on as its
 * result.
 */
#include "server/route/task.h"

#include "database/connection.h"
#include "database/entity/tasks.h"
#include "database/items/records.h"
#include "database/items/tasks.h"
#include "server/database_ext.h"
#include "server/read/common.h"
#include "server/route/record.h"

namespace tesvani::server::route::task {
namespace {

namespace entity = database::entity::tasks;
namespace records = database::items::records;
using database::items::tasks::Task;
using Filter = database::items::tasks::Query;

// Built on the first call and shared by later ones; initialisation of a function-local static is
// thread-safe, so handlers may call this concurrently.
const records::Table& table() {
    static const records::Table TABLE{entity::Entity::TABLE, entity::select_list(), entity::COLUMN_NAMES};
    return TABLE;
}

error::HandlerResult list(database::query::pagination::Pagination page, Filter filter,
                          const DatabaseConnectionExt* db) {
    auto session = db->read_only.acquire();
    if (!session) return std::move(session).error();
    // The callback captures the session, filter and page by reference, so it may only run while
    // this call is still active.
    return record::rows_reply(&entity::append_json, static_cast<std::size_t>(page.page_size()),
                              [&](database::RowSink& out) {
                                  return database::rows_read(
                                      records::page(*session, table(), filter.to_condition(), page, out));
                              });
}

error::HandlerResult clean(const DatabaseConnectionExt* db) {
    // The condition comes from a default-constructed filter, so nothing in the request narrows
    // what is cleared.
    auto done = records::clean(db->read_write, table().name, Filter{}.to_condition());
    if (!done) return std::move(done).error();
    return record::ok();
}

error::HandlerResult find_one(std::int32_t id, const DatabaseConnectionExt* db) {
    auto session = db->read_only.acquire();
    if (!session) return std::move(session).error();
    auto row = entity::find_by_id(*session, id);
    // Two levels to check: the outer result is a failed query, the inner one a query that worked
    // but found no row.
    if (!row) return std::move(row).error();
    if (!*row) return record::not_found(fmt::format("tasks - {}资源不存在!", id));
    return record::row_reply(**row);
}

error::HandlerResult update(const DatabaseConnectionExt* db, std::int32_t id, Task body) {
    auto updated = Task::update(db->read_write, id, body);
    if (!updated) return std::move(updated).error();
    return record::ok();
}

error::HandlerResult remove(std::int32_t id, const DatabaseConnectionExt* db) {
    auto done = records::remove(db->read_write, table().name, id);
    if (!done) return std::move(done).error();
    return record::ok();
}

error::HandlerResult count(Filter filter, const DatabaseConnectionExt* db) {
    auto session = db->read_only.acquire();
    if (!session) return std::move(session).error();
    auto total = records::count(*session, table().name, filter.to_condition());
    if (!total) return std::move(total).error();
    // The body is the bare number, such as 42, which is a complete JSON value by itself.
    return Reply::json(std::to_string(*total));
}

utils::Result<Task, error::Error> read_body(const Request& request) {
    return record::body<Task>(request, {"type", "content", "extra", "status"});
}

}  // namespace

Router entry() {
    using read::with;
    constexpr auto read_db = read::db;
    constexpr auto read_pagination = read::pagination;
    constexpr auto read_path_id = read::path_id;
    Router r;
    r.get("/", with(list, read_pagination, record::filter<Filter>, read_db));
    r.del("/", with(clean, read_db));
    r.get("/:id", with(find_one, read_path_id, read_db));
    // The readers must follow update's parameter order: database, id, body.
    r.put("/:id", with(update, read_db, read_path_id, read_body));
    r.del("/:id", with(remove, read_path_id, read_db));
    r.get("/count", with(count, record::filter<Filter>, read_db));
    return r;
}

}  // namespace tesvani::server::route::task
