#pragma once

#include "database/entity/images.h"
#include "database/entity/virtual_directories.h"
#include "database/items/images_query.h"
#include "database/query/pagination.h"
#include "server/read/common.h"
#include "server/router.h"
#include "utils/export_option.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tesvani::database {
class Session;
}

namespace tesvani::database::items::shared_albums {
struct KeptReads;
}

// The shared-album routes of the public router: shared albums behind their key and password,
// their images, counts, statistics and ZIP exports. Reads go through the read-only connection.
namespace tesvani::server::route::public_::album {

using database::items::images::Query;
using database::query::pagination::Pagination;
using Album = database::entity::virtual_directories::Model;

//! The query of every keyed route that checks the password.
struct ImagesQuery {
    std::optional<std::string> password;
};

//! The body of an export: image ids, `all`, and the export options beside them.
struct ExportConfig {
    std::vector<std::int32_t> id;
    std::optional<bool> all;
    std::optional<tesvani::utils::export_::ExportOption> option;
};

//! The most ids or members one export takes.
constexpr std::size_t MAX_EXPORT_FILES = 1000;
//! The largest picture edge an export may ask for.
constexpr std::uint32_t MAX_EXPORT_EDGE = 16384;

//! The caller's address without the port ("" when unknown).
std::string peer_address(const Request& request);

//! The reads the public routes keep between requests, one set for the process.
database::items::shared_albums::KeptReads& kept_reads();

//! The shared album of the key; "Not found" when there is none.
tesvani::utils::Result<Album, error::Error> verify(const std::string& key, database::Session& session);

//! The password rule, throttled per album and caller: 429 while the caller is blocked on the
//! album, "密码错误!" for a wrong password (compared in constant time).
tesvani::utils::Result<void> check_password(const Album& album,
                                                 const std::optional<std::string>& password,
                                                 std::string_view caller);

//! GET "/": every shared album, `password` replaced by today's date text.
error::HandlerResult albums(const DatabaseConnectionExt* db);
//! GET "/:key": the album; `password` is today's date text when the caller sent it, else null.
error::HandlerResult album(std::string key, ImagesQuery query, const DatabaseConnectionExt* db);
//! GET "/:key/count": the number of the album's images under the filter.
error::HandlerResult album_images_count(std::string key, ImagesQuery query, std::string caller,
                                        Query filter, const DatabaseConnectionExt* db);
//! GET "/:key/stats": the statistics of the album's images under the filter.
error::HandlerResult album_stats(std::string key, ImagesQuery query, std::string caller,
                                 Query filter, const DatabaseConnectionExt* db);
//! GET "/:key/images": one page of the album's images under the filter.
error::HandlerResult album_images(std::string key, Pagination page, ImagesQuery query,
                                  std::string caller, Query filter,
                                  const DatabaseConnectionExt* db);
//! POST "/:key/export": writes a ZIP archive of chosen members into the cache's "temp".
error::HandlerResult export_(std::string key, ImagesQuery query, std::string caller,
                             const DatabaseConnectionExt* db, ExportConfig body);

//! The statistics object of a selection of image rows, as JSON text.
std::string album_stats_json(const std::vector<database::entity::images::Model>& rows);

//! "export_<date>_<seconds>_<16 hex digits>": no two exports share a name.
std::string export_name();
//! Whether `name` is a file name `export_name` gives, with ".zip".
bool is_export_archive_name(std::string_view name);

//! The album routes (paths relative to the "/album" mount).
Router entry();

}  // namespace tesvani::server::route::public_::album
