#pragma once

#include "database/items/virtual_directories.h"
#include "database/items/virtual_directories/query.h"
#include "server/read/common.h"
#include "server/router.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The album routes, mounted under /api/virtual_directories, and their request records.
namespace tesvani::server::route::virtual_directories {

using database::items::virtual_directories::VirtualDirectory;
using database::items::virtual_directories::query::Query;
using database::query::pagination::Pagination;

//! Body of POST "/": an album record, plus `names` to create one album per name.
struct BatchVirtualDirectories {
    VirtualDirectory album;
    std::optional<std::vector<std::string>> names;
};

//! Query of GET "/move/to": "copy" copies, anything else merges `src_id` into `dst_id`.
struct ActionQuery {
    std::string type;
    std::int32_t src_id = 0;
    std::int32_t dst_id = 0;
};

//! Body of POST "/create_with_id": a name and image ids.
struct NewWithId {
    std::vector<std::int32_t> id;
    std::string name;
};

//! Body of POST "/zeroshot_folder".
struct CreateZeroshotFolder {
    std::string path;
};

//! Body of POST "/by_image_folder": example images for label albums.
struct CreateImageFolder {
    std::optional<std::uint8_t> kind;
    std::vector<std::int32_t> id;
    std::optional<bool> is_semantic;
    std::optional<std::string> folder;
};

//! One page of albums (every column but `features`).
error::HandlerResult list(Pagination page, Query filter, const DatabaseConnectionExt* db);
//! One album, or several from `names`; answers {"id": last id}.
error::HandlerResult create(const DatabaseConnectionExt* db, BatchVirtualDirectories body);
//! The album of the id, with every column.
error::HandlerResult find_one(std::int32_t id, const DatabaseConnectionExt* db);
//! The number of albums matching the filter.
error::HandlerResult count(Query filter, const DatabaseConnectionExt* db);
//! Rewrites the album's fields; never makes it its own ancestor.
error::HandlerResult update(const DatabaseConnectionExt* db, std::int32_t id,
                            VirtualDirectory body);
//! Soft-deletes the album.
error::HandlerResult disable(std::int32_t id, const DatabaseConnectionExt* db);
//! Restores the album.
error::HandlerResult restore(std::int32_t id, const DatabaseConnectionExt* db);
//! Removes every soft-deleted album with its sub-tree and members.
error::HandlerResult clean(const DatabaseConnectionExt* db);
//! Removes the album with its sub-tree and members.
error::HandlerResult remove(std::int32_t id, const DatabaseConnectionExt* db);
//! Removes the albums of a type with their own members.
error::HandlerResult virtual_directories_remove_by_type(std::string type,
                                                        const DatabaseConnectionExt* db);
//! Empties the album: members to album 0, `cover` and `files` cleared.
error::HandlerResult virtual_directories_clean(std::int32_t id, const DatabaseConnectionExt* db);
//! Recounts the album.
error::HandlerResult update_files(std::int32_t id, const DatabaseConnectionExt* db);
//! Takes an image (by its content) out of an album.
error::HandlerResult remove_image(std::int32_t dir_id, std::int32_t id,
                                  const DatabaseConnectionExt* db);
//! {"is_indexed": whether a typed album exists}.
error::HandlerResult is_image_indexed(const DatabaseConnectionExt* db);
//! Copies or merges one album's members into another.
error::HandlerResult move_to(ActionQuery query, const DatabaseConnectionExt* db);
//! Makes a top-level copy of the album and its members.
error::HandlerResult duplicate(std::int32_t id, const DatabaseConnectionExt* db);
//! Finds or creates the folder-scope album of a path.
error::HandlerResult create_zeroshot_folder(const DatabaseConnectionExt* db,
                                            CreateZeroshotFolder body);
//! Label albums from example images.
error::HandlerResult create_by_image_folder(const DatabaseConnectionExt* db,
                                            CreateImageFolder body);
//! An album from a list of images.
error::HandlerResult create_with_id(const DatabaseConnectionExt* db, NewWithId body);

//! The album routes (paths relative to the mount point).
Router entry();

}  // namespace tesvani::server::route::virtual_directories
