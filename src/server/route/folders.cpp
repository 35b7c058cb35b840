#include "server/route/folders.h"

#include "database/connection.h"
#include "database/items/folders.h"
#include "server/route/records.h"

#include <nlohmann/json.hpp>

namespace tesvani::server::route::folders {
namespace {

using database::items::folders::Folder;
using Filter = database::items::folders::Query;
using Pattern = records::Routes<database::entity::folders::Entity, Filter>;
using records::read_db;
using records::read_path_id;
using records::with;

records::Read<Folder> read_folder(const Request& request) {
    return record::body<Folder>(request, {"name", "path", "type", "images"});
}

error::HandlerResult list(database::query::pagination::Pagination page, Filter filter, const DatabaseConnectionExt* db) {
    auto session = db->read_only.acquire();
    if (!session) return std::move(session).error();
    auto rows = Folder::find(*session, filter.to_condition(), page);
    if (!rows) return std::move(rows).error();
    return Pattern::rows_reply(*rows);
}

}  // namespace

Router entry() {
    Router r;
    auto pattern = Pattern::resource();
    pattern.list = with(list, records::read_pagination, records::read_filter<Filter>, read_db);
    pattern.update = with(Pattern::update<Folder>, read_db, read_path_id, read_folder);
    // Removals take the folder's images and derived rows along; they come with the watcher.
    pattern.remove = {};
    pattern.clean = {};
    r.resource(std::move(pattern));
    return r;
}

}  // namespace tesvani::server::route::folders
