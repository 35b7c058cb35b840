#pragma once

#include "database/items/virtual_files.h"
#include "server/read/common.h"
#include "server/router.h"

#include <cstdint>
#include <string>
#include <vector>

// The album member routes, mounted under /api/virtual_files, and their request records.
namespace tesvani::server::route::virtual_files {

using database::items::virtual_files::Query;
using database::items::virtual_files::VirtualFile;
using database::query::pagination::Pagination;

//! Query of GET "/relational": the record an album stands for.
struct RelationalQuery {
    std::string relational_table;
    std::int32_t relational_id = 0;
};

//! Body of POST "/dir": image ids and the target album (0: a new one).
struct ImageMove {
    std::vector<std::int32_t> id;
    std::int32_t dir_id = 0;
};

//! One page of members.
error::HandlerResult list(Pagination page, Query filter, const DatabaseConnectionExt* db);
//! The number of members matching the filter.
error::HandlerResult count(Query filter, const DatabaseConnectionExt* db);
//! The member of the id.
error::HandlerResult find_one(std::int32_t id, const DatabaseConnectionExt* db);
//! Adds a member; answers {"id": N}.
error::HandlerResult create(const DatabaseConnectionExt* db, VirtualFile body);
//! Rewrites a member.
error::HandlerResult update(const DatabaseConnectionExt* db, std::int32_t id, VirtualFile body);
//! Deletes a member.
error::HandlerResult remove(std::int32_t id, const DatabaseConnectionExt* db);
//! Soft-deletes a member.
error::HandlerResult disable(std::int32_t id, const DatabaseConnectionExt* db);
//! Restores a member.
error::HandlerResult restore(std::int32_t id, const DatabaseConnectionExt* db);
//! Deletes every soft-deleted member.
error::HandlerResult clean(const DatabaseConnectionExt* db);
//! The members of the album that stands for a record of another table.
error::HandlerResult find_by_relational_id(RelationalQuery query, const DatabaseConnectionExt* db);
//! Files images into an album.
error::HandlerResult insert_dir(const DatabaseConnectionExt* db, ImageMove body);

//! The member routes (paths relative to the mount point).
Router entry();

}  // namespace tesvani::server::route::virtual_files
