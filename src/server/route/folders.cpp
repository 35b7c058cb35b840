/*
 * Serves the library folders and passes changes on to the file watcher, the indexing queue and the
 * vector store. Create, rename and removal by path first run the path through `normal`, so that
 * the later steps all use one spelling. A new folder is inserted, queued and then watched; the
 * removals end in `after_removal`, which brings the vectors up to date. A database change that
 * fails returns its error before the steps that depend on it.
 */
#include "server/route/folders.h"

#include "database/connection.h"
#include "database/items/folders.h"
#include "image_task/pool/pool.h"
#include "image_task/watch.h"
#include "server/route/records.h"
#include "utils/folder_path.h"
#include "utils/log.h"
#include "vector/image_embedding.h"

#include <nlohmann/json.hpp>

namespace tesvani::server::route::folders {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::server::route::folders";

using database::items::folders::Folder;
using Filter = database::items::folders::Query;
using Pattern = records::Routes<database::entity::folders::Entity, Filter>;
using records::acknowledge;
using records::read_db;
using records::read_path_id;
using records::with;

//! The directory to rename and its new name.
struct RenameRequest {
    std::string file;
    std::string target_name;

    static utils::Result<RenameRequest> from_json(const nlohmann::json& body) {
        try {
            RenameRequest out;
            read::field(body, "file", out.file);
            read::field(body, "target_name", out.target_name);
            return out;
        } catch (const std::exception& e) {
            return utils::Error(e.what());
        }
    }
};

//! The directory to take out of the library, and whether it goes from the disk too.
struct RemoveByPathRequest {
    std::string path;
    // Stays false when the query leaves it out, so a removal from the disk has to be asked for.
    bool with_local = false;
};

records::Read<Folder> read_folder(const Request& request) {
    return record::body<Folder>(request, {"name", "path", "type", "images"});
}

records::Read<RenameRequest> read_rename(const Request& request) {
    return record::body<RenameRequest>(request, {"file", "target_name"});
}

records::Read<RemoveByPathRequest> read_remove_by_path(const Request& request) {
    auto query = read::Query::of(request);
    if (!query) return std::move(query).error();
    auto path = query->text("path");
    if (!path) return std::move(path).error();
    // `path` is a result that holds an optional: the check above is for a parameter that cannot be
    // read, this one for a parameter that is absent.
    if (!*path) return error::status(400, "Failed to deserialize query string: missing field `path`");
    auto with_local = query->boolean("with_local");
    if (!with_local) return std::move(with_local).error();
    return RemoveByPathRequest{std::move(**path), with_local->value_or(false)};
}

using image_task::watch::WatchTarget;

// Without a running watcher (watching switched off) the messages are dropped.
void watch(const std::string& path) { WatchTarget{path, WatchTarget::Kind::Add}.update(); }
// Also handed to `Folder::remove_ext` and `Folder::remove_by_ext` as a callback, so its signature
// has to fit both.
void unwatch(const std::string& path) { WatchTarget{path, WatchTarget::Kind::Remove}.update(); }

error::HandlerResult list(database::query::pagination::Pagination page, Filter filter, const DatabaseConnectionExt* db) {
    auto session = db->read_only.acquire();
    if (!session) return std::move(session).error();
    // The lambda borrows `session`, `filter` and `page` by reference, so it has to run before this
    // function returns.
    return record::rows_reply(
        &database::entity::folders::append_json, static_cast<std::size_t>(page.page_size()),
        [&](database::RowSink& out) { return Folder::find(*session, filter.to_condition(), page, out); });
}

// The path of a request in the one spelling the rows are matched on; 400 when it has none.
utils::Result<std::string, error::Error> normal(std::string_view path) {
    auto normal = utils::folder_path::normalise(path);
    if (!normal) return error::status(400, normal.error().message());
    return std::move(*normal);
}

error::HandlerResult create(const DatabaseConnectionExt* db, Folder body) {
    auto path = normal(body.path);
    if (!path) return std::move(path).error();
    // The insert, the queue and the watcher all take the path from `body`, so it is replaced
    // before the first of them.
    body.path = std::move(*path);
    auto id = Folder::insert(db->read_write, body);
    if (!id) return std::move(id).error();
    // With an id of 0 nothing is queued, but the folder is still watched and the reply is
    // `{"id":0}`.
    if (*id != 0) {
        // The reply does not wait for indexing: its progress shows in the indexing events.
        if (auto queued = image_task::pool::update({body.path}); !queued) {
            // Only logged: the insert has succeeded by now, and the reply still carries the id.
            utils::log::error(LOG_TARGET, "queue {} for indexing: {}", body.path, queued.error().describe());
        }
    }
    watch(body.path);
    return Reply::json(fmt::format(R"({{"id":{}}})", *id));
}

// The vector store follows the removal at once: searches must not answer with removed photos.
error::HandlerResult after_removal(utils::Result<void> removed, const DatabaseConnectionExt* db) {
    if (!removed) return std::move(removed).error();
    // Runs only after a successful removal. If the rebuild fails, the reply is an error although
    // the removal is already done, so an error from here does not mean that nothing was removed.
    if (auto rebuilt = vector::image_embedding::try_rebuild(db->read_only); !rebuilt) {
        utils::log::error(LOG_TARGET, "drop the vectors of removed photos: {}", rebuilt.error().describe());
        return std::move(rebuilt).error();
    }
    return records::ok_reply();
}

error::HandlerResult remove(std::int32_t id, const DatabaseConnectionExt* db) {
    auto removed = Folder::remove_ext(db->read_write, id, unwatch);
    // Logged before `removed` is moved into `after_removal`, which passes this error on without
    // logging it.
    if (!removed) utils::log::info(LOG_TARGET, "{}", removed.error().describe());
    return after_removal(std::move(removed), db);
}

error::HandlerResult clean(const DatabaseConnectionExt* db) {
    Filter disabled;
    // This condition is what limits the clean to disabled folders; an empty filter would not set
    // that limit.
    disabled.deleted = true;
    return after_removal(Folder::remove_by_ext(db->read_write, disabled, unwatch), db);
}

error::HandlerResult rename(const DatabaseConnectionExt* db, RenameRequest body) {
    auto file = normal(body.file);
    if (!file) return std::move(file).error();
    body.file = std::move(*file);
    // The result is the path to watch from now on. `target_name` is handed over as sent; only
    // `file` was normalised.
    auto renamed = Folder::rename_dir(db->read_write, body.file, body.target_name);
    if (!renamed) {
        utils::log::info(LOG_TARGET, "rename_dir error: {}", renamed.error().describe());
        return std::move(renamed).error();
    }
    // Reached only after a successful rename, so a failed one leaves the old path watched.
    unwatch(body.file);
    watch(*renamed);
    return records::ok_reply();
}

error::HandlerResult remove_by_path(RemoveByPathRequest query, const DatabaseConnectionExt* db) {
    auto path = normal(query.path);
    if (!path) return std::move(path).error();
    // The checks below need the normalised path: a spelling that reduces to `/` must still meet
    // the root check.
    query.path = std::move(*path);
    // A prefix above every library folder would match every row: only a library folder or a
    // folder below one is taken out.
    if (query.path == "/") return error::status(400, "the root folder cannot be removed");
    {
        // The inner block gives the read session back before the removal starts on the read-write
        // pool.
        auto session = db->read_only.acquire();
        if (!session) return std::move(session).error();
        auto held = Folder::holds(*session, query.path);
        // A failed look-up is an error of its own; only a look-up that worked and said no gives
        // the 400 below.
        if (!held) return std::move(held).error();
        if (!*held) return error::status(400, fmt::format("{} is not in a library folder", query.path));
    }
    auto removed = Folder::remove_dir(db->read_write, query.path, query.with_local);
    if (!removed) {
        utils::log::info(LOG_TARGET, "remove_dir error: {}", removed.error().describe());
        return std::move(removed).error();
    }
    // `remove_dir` is given no callback, unlike the removals by id and by filter, so the path is
    // unwatched here.
    unwatch(query.path);
    // Failures have returned above, so a plain success is passed in to reach the shared vector
    // rebuild.
    return after_removal(utils::ok(), db);
}

}  // namespace

Router entry() {
    Router r;
    // Starts from the shared record routes; the handlers assigned below replace theirs, and those
    // left alone keep the pattern's behaviour. All assignments must come before the pattern is
    // moved into the router, and each `with` lists its readers in the order of the handler's
    // parameters: `remove` takes the id first, `create` the database.
    auto pattern = Pattern::resource();
    pattern.list = with(list, records::read_pagination, records::read_filter<Filter>, read_db);
    pattern.create = with(create, read_db, read_folder);
    pattern.update = with(Pattern::update<Folder>, read_db, read_path_id, read_folder);
    pattern.remove = with(remove, read_path_id, read_db);
    pattern.clean = with(clean, read_db);
    r.resource(std::move(pattern));
    r.post("/rename", with(rename, read_db, read_rename));
    r.del("/operation", with(remove_by_path, read_remove_by_path, read_db));
    return r;
}

}  // namespace tesvani::server::route::folders
