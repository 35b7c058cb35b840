#pragma once

#include "server/route/images/request.h"

#include <cstdint>
#include <functional>
#include <optional>

// Read-only image lists: by person, album, faces, colour and duplicated content; the keyword
// vocabulary; the progress of the index pass.
namespace tesvani::server::route::images {

//! The live images showing the person; every row unless `limit` is given.
error::HandlerResult find_by_person_id(database::query::pagination::Pagination page,
                                       database::items::images::Query filter, std::int32_t id,
                                       const DatabaseConnectionExt* db);
//! The live members of the album (plus the images its path matcher names).
error::HandlerResult find_by_dir_id(database::query::pagination::Pagination page,
                                    database::items::images::Query filter, FindDirIdQuery dir,
                                    std::int32_t id, const DatabaseConnectionExt* db);
//! The live images holding one of the posted faces.
error::HandlerResult find_by_faces(database::query::pagination::Pagination page,
                                   database::items::images::Query filter,
                                   const DatabaseConnectionExt* db, IDQuery body);
//! The images whose stored colours match the filter's `color`; fails without one.
error::HandlerResult find_by_color(database::items::images::Query filter,
                                   const DatabaseConnectionExt* db);
//! One live row per duplicated content, its `faces` holding the number of copies.
error::HandlerResult find_by_duplicate(const DatabaseConnectionExt* db);
//! Every live copy of every duplicated content, by content hash.
error::HandlerResult find_by_duplicates(const DatabaseConnectionExt* db);
//! The sorted distinct keyword pieces of live images.
error::HandlerResult find_keywords(const DatabaseConnectionExt* db);

//! The counters of one index pass.
struct ScanStatus {
    std::int32_t total = 0;
    std::int32_t retain = 0;
    bool running = false;
};
//! Reads the index-pass tracker; none when no pass has counted images yet.
using ScanTracker = std::function<std::optional<ScanStatus>()>;
//! The counters of the running index pass; none before the first pass of the process.
std::optional<ScanStatus> index_pass_tracker();
//! {"total", "retain", "running"} of the current pass.
error::HandlerResult status(const ScanTracker& tracker);

}  // namespace tesvani::server::route::images
