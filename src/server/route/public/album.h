#pragma once

#include "database/entity/images.h"
#include "database/entity/virtual_directories.h"
#include "database/items/images_query.h"
#include "database/query/pagination.h"
#include "server/read/common.h"
#include "server/router.h"
#include "utils/export.h"
#include "utils/export_option.h"

#include <cstdint>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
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

//! The largest export body: up to MAX_EXPORT_FILES ids and the options.
constexpr std::uint64_t EXPORT_BODY_LIMIT = 64 * 1024;
//! The most ids or members one export takes.
constexpr std::size_t MAX_EXPORT_FILES = 1000;
//! The largest picture edge an export may ask for.
constexpr std::uint32_t MAX_EXPORT_EDGE = 16384;
//! The most pixels of one picture an export may ask for (a 64-megapixel frame); more is 413.
constexpr std::uint64_t MAX_EXPORT_PIXELS = 64'000'000;
//! The most pixels of one export's pictures together; more is 413.
constexpr std::uint64_t MAX_EXPORT_TOTAL_PIXELS = 2'000'000'000;
//! Exports running at once: per album, per caller, and in the process; one more is 429.
constexpr std::size_t MAX_EXPORTS_PER_ALBUM = 1;
constexpr std::size_t MAX_EXPORTS_PER_CALLER = 1;
constexpr std::size_t MAX_EXPORTS = 2;
//! The memory that the pictures being re-encoded by exports hold together, beside the rest of
//! the process; a picture that needs more on its own is refused (413).
constexpr std::uint64_t EXPORT_MEMORY_BYTES = 512ULL * 1024 * 1024;
//! Archives older than this are removed when an export ends.
constexpr std::chrono::hours KEEP_EXPORTS_FOR{24};
//! The archives kept together; the oldest go beyond it when an export ends.
constexpr std::uintmax_t MAX_EXPORTS_BYTES = 2ULL * 1024 * 1024 * 1024;

//! The exports running: an export decodes and encodes pictures and writes an archive, so a few
//! at once take the cores and the disk of the whole machine. Any thread.
class ExportSlots {
public:
    //! Takes a slot for the album (by key) and caller; the reason when there is none.
    std::optional<std::string> enter(const std::string& album, const std::string& caller);
    //! Gives back the slot `enter` took with the same arguments.
    void leave(const std::string& album, const std::string& caller);

private:
    // guards everything below
    std::mutex mutex_;
    std::size_t running_ = 0;
    std::map<std::string, std::size_t> albums_;
    std::map<std::string, std::size_t> callers_;
};

//! The process's export slots.
ExportSlots& export_slots();

//! The memory budget of the process's exports of shared albums (EXPORT_MEMORY_BYTES): each
//! re-encoded picture waits, in turn, until its decode and encoding fit in it.
tesvani::utils::export_::MemoryBudget& export_memory();

//! Removes the export archives of `folder` older than `max_age`, then the oldest others while
//! they take more than `max_bytes`; `keep` (a file name) stays whatever its size.
void prune_export_archives(const std::filesystem::path& folder, std::chrono::seconds max_age,
                           std::uintmax_t max_bytes, std::string_view keep = {});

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

//! GET "/": every shared album, `password` replaced by today's date text. An album with a
//! password shows only that it exists (`locked` true; what it is called or holds null). No
//! record names a path: `cover` is null and `cover_id` the cover's image id.
error::HandlerResult albums(const DatabaseConnectionExt* db);
//! GET "/:key": the album, in full when it has no password or the caller sent it (checked like
//! the images route), else as the list shows it; `password` is today's date text when the
//! caller sent it, else null.
error::HandlerResult album(std::string key, ImagesQuery query, std::string caller,
                          const DatabaseConnectionExt* db);
//! GET "/:key/count": the number of the album's images under the filter.
error::HandlerResult album_images_count(std::string key, ImagesQuery query, std::string caller,
                                        Query filter, const DatabaseConnectionExt* db);
//! GET "/:key/stats": the statistics of the album's images under the filter.
error::HandlerResult album_stats(std::string key, ImagesQuery query, std::string caller,
                                 Query filter, const DatabaseConnectionExt* db);
//! GET "/:key/images": one page of the album's images under the filter, without their places on
//! disk (`path` and `folder` empty, `thumbnail` null).
error::HandlerResult album_images(std::string key, Pagination page, ImagesQuery query,
                                  std::string caller, Query filter,
                                  const DatabaseConnectionExt* db);
//! POST "/:key/export": writes a ZIP archive of chosen members into the cache's "temp" and
//! answers its file name, which the file route reads. An export whose caller is gone
//! (`caller_gone`, when given) stops and leaves no archive.
error::HandlerResult export_(std::string key, ImagesQuery query, std::string caller,
                             const DatabaseConnectionExt* db, ExportConfig body,
                             std::function<bool()> caller_gone = {});

//! The statistics object of a selection of image rows, as JSON text.
std::string album_stats_json(const std::vector<database::entity::images::Model>& rows);

//! "export_<date>_<seconds>_<16 hex digits>": no two exports share a name.
std::string export_name();
//! Whether `name` is a file name `export_name` gives, with ".zip".
bool is_export_archive_name(std::string_view name);

//! The album routes (paths relative to the "/album" mount).
Router entry();

}  // namespace tesvani::server::route::public_::album
