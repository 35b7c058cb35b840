/*
 * Lets visitors read shared albums by key, list and count their photos, get statistics and export
 * pictures as a zip archive. Requests for an album's contents open it through verify and
 * check_password, and only then query its images; the album record itself may also be shown
 * locked. Replies leave out the paths of this machine. Password attempts, kept reads, export slots
 * and export memory are shared by the whole process. An export checks its limits from cheap to
 * costly, takes a slot, writes the archive, prunes older ones and gives the slot back.
 */
#include "server/route/public/album.h"

#include "cluster/geo_feature.h"
#include "database/connection.h"
#include "database/items/shared_albums.h"
#include "server/read/json.h"
#include "server/route/record.h"
#include "server/route/public/throttle.h"
#include "utils/dir.h"
#include "utils/export.h"
#include "utils/log.h"
#include "utils/time.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <random>
#include <unordered_map>

namespace tesvani::server::route::public_::album {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::server::route::public::album";

namespace shared = database::items::shared_albums;
namespace entity_dirs = database::entity::virtual_directories;
namespace entity_images = database::entity::images;

constexpr std::string_view NOT_FOUND = "Not found";
constexpr std::string_view WRONG_PASSWORD = "密码错误!";
constexpr std::string_view TOO_MANY_FILES = "导出文件数量过多!";

// Stored texts are not guaranteed UTF-8: replace bad bytes instead of failing.
std::string dump(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Whether the album asks for a password (none stored counts as the empty one).
bool has_password(const Album& album) { return !album.password.value_or("").empty(); }

// The album's record for the network. An album that asks for a password the caller has not
// given shows that it exists and nothing of what it is called or holds. No record carries a path
// of this machine: the cover is named by its image's id, which the thumbnail route reads.
tesvani::utils::Result<nlohmann::ordered_json> album_json(database::Session& session,
                                                          const Album& album,
                                                          std::optional<std::string> password,
                                                          bool unlocked) {
    nlohmann::ordered_json out;
    // Writes the full row first; the assignments below then replace the members that must not go
    // out as stored, so they have to stay after this call.
    entity_dirs::to_json(out, album);
    const bool locked = has_password(album) && !unlocked;
    std::optional<std::int32_t> cover_id;
    if (locked) {
        for (const char* held : {"name", "description", "files", "images", "type", "relational_table",
                                 "relational_id", "features", "matcher", "extra", "auto"}) {
            // Set to null rather than left out, so locked and open albums have the same members
            // for a reader to rely on.
            out[held] = nullptr;
        }
    } else {
        // The number of photos its share page lists, which for an album listed by content
        // elsewhere is not its stored count.
        auto listed = shared::images_count(session, album.id, {});
        if (!listed) return std::move(listed).error();
        out["files"] = *listed;
        if (album.cover) {
            auto found = shared::member_image_id(session, album.id, *album.cover);
            if (!found) return std::move(found).error();
            // When no id is found the optional stays empty and the reply has a null cover_id; a
            // locked album never gets this far and has null too.
            cover_id = *found;
        }
    }
    out["cover"] = nullptr;
    out["cover_id"] = cover_id ? nlohmann::ordered_json(*cover_id) : nlohmann::ordered_json(nullptr);
    out["locked"] = locked;
    // The member always takes the argument, whatever the row's own writer put there, so the stored
    // password is not what is sent.
    out["password"] = password ? nlohmann::ordered_json(*password) : nlohmann::ordered_json(nullptr);
    return out;
}

read::Read<ImagesQuery> read_images_query(const Request& request) {
    auto query = read::Query::of(request);
    if (!query) return std::move(query).error();
    ImagesQuery out;
    for (const auto& [key, value] : query->pairs()) {
        // Other keys are passed over without complaint, because the pagination and filter readers
        // take theirs from the same query string.
        if (key != "password") continue;
        // Tests whether a value was seen, not whether it has text: an empty first password
        // followed by another is refused as well.
        if (out.password) return read::query_refusal(tesvani::utils::Error("duplicate field `password`"));
        out.password = value;
    }
    return out;
}

read::Read<Query> read_filter(const Request& request) {
    return read::query_record<Query, &Query::from_pairs>(request);
}

read::Read<std::string> read_key(const Request& request) { return read::path_text(request, "key"); }

read::Read<std::string> read_caller(const Request& request) { return peer_address(request); }

read::Read<std::function<bool()>> read_caller_gone(const Request& request) { return request.caller_gone; }

read::Read<ExportConfig> read_export(const Request& request) {
    auto body = read::json_value(request);
    if (!body) return std::move(body).error();
    if (!body->is_object()) return read::shape_error("expected an object");
    ExportConfig out;
    // Both field reads report a bad value by throwing FieldError, which becomes a shape error here
    // instead of leaving the reader.
    try {
        read::field(*body, "id", out.id);
        read::optional_field(*body, "all", out.all);
    } catch (const read::FieldError& e) {
        return read::shape_error(e.what());
    }
    out.option = tesvani::utils::export_::read_export_option(*body);
    return out;
}

tesvani::utils::Result<database::Lease, error::Error> read_session(const DatabaseConnectionExt* db) {
    auto session = db->read_only.acquire();
    // The lease is moved out to the caller, whose variable then decides how long the session is
    // held.
    if (!session) return std::move(session).error();
    return std::move(*session);
}

// The album of the key with the caller's password checked.
tesvani::utils::Result<Album, error::Error> open_album(const std::string& key, const ImagesQuery& query,
                                              std::string_view caller, database::Session& session) {
    // The key is resolved first, so an unknown one ends here and is not counted by the password
    // throttle.
    auto album = verify(key, session);
    if (!album) return album;
    if (auto checked = check_password(*album, query.password, caller); !checked) {
        // The message keeps its "429|" or "403|" prefix through the conversion to the route's
        // error type.
        return error::Error(std::move(checked).error());
    }
    return album;
}

// Strips one blank character per turn from the front, by its UTF-8 width of 1, 2 or 3 bytes, and
// stops at the first that is not blank. Empty text counts as blank.
bool is_blank(std::string_view text) {
    // ASCII white space, NO-BREAK SPACE and IDEOGRAPHIC SPACE count as blank.
    while (!text.empty()) {
        // The range from '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage
        // return.
        if (text.front() == ' ' || (text.front() >= '\t' && text.front() <= '\r')) {
            text.remove_prefix(1);
        } else if (text.starts_with("\xc2\xa0")) {
            text.remove_prefix(2);
        } else if (text.starts_with("\xe3\x80\x80")) {
            text.remove_prefix(3);
        } else {
            return false;
        }
    }
    return true;
}

// Splits at ",", ";", "，" and "；", keeping every piece as written.
void split_tags(std::string_view text, const std::function<void(std::string_view)>& piece) {
    // start marks the beginning of the current piece and i the byte under test. "a,,b" gives "a",
    // "" and "b", so callers that do not want empty pieces have to drop them.
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t width = 0;
        if (text[i] == ',' || text[i] == ';') {
            // The width of a separator in bytes: 1 for the ASCII ones, 3 for the full-width ones,
            // 0 when there is none at i. Near the end substr returns fewer than 3 bytes, which
            // simply do not match.
            width = 1;
        } else if (text.substr(i, 3) == "\xef\xbc\x8c" || text.substr(i, 3) == "\xef\xbc\x9b") {
            width = 3;
        }
        if (width == 0) {
            ++i;
            continue;
        }
        piece(text.substr(start, i - start));
        i += width;
        start = i;
    }
    // The rest after the last separator is a piece too, so there is at least one call, even for
    // empty text.
    piece(text.substr(start));
}

// A 32-bit float written with its own shortest digits, not those of its widened double.
nlohmann::ordered_json float32_json(float value) {
    // JSON has no form for infinity or NaN, so they become null.
    if (!std::isfinite(value)) return nullptr;
    // Widened directly, 4.1f would print as 4.099999904632568; formatting the float gives "4.1",
    // and reading that back gives the double that prints as 4.1.
    return std::stod(fmt::format("{}", value));
}

}  // namespace

std::string peer_address(const Request& request) {
    std::string_view peer = request.peer;
    // The last colon separates the port, since an IPv6 address has colons of its own.
    auto colon = peer.rfind(':');
    // A peer given as "uid " and a number, or without a colon, has no port to cut off and is used
    // whole as the caller's name.
    if (peer.starts_with("uid ") || colon == std::string_view::npos) return std::string(peer);
    return caller_source(peer.substr(0, colon), std::nullopt);
}

shared::KeptReads& kept_reads() {
    // One for the process, like the password throttle: each kept read belongs to one read-only
    // connection, so the side servers' pools never see each other's.
    static shared::KeptReads kept;
    return kept;
}

// Separates a failed lookup from a key that matches no shared album; the second becomes the
// NOT_FOUND error, so callers that get a value have a real album.
tesvani::utils::Result<Album, error::Error> verify(const std::string& key, database::Session& session) {
    auto album = shared::find_shared(session, key, &kept_reads());
    if (!album) return std::move(album).error();
    if (!*album) return tesvani::utils::Error(std::string(NOT_FOUND));
    return std::move(**album);
}

tesvani::utils::Result<void> check_password(const Album& album,
                                                 const std::optional<std::string>& password,
                                                 std::string_view caller) {
    auto& throttle = password_throttle();
    const auto now = PasswordThrottle::Clock::now();
    // Attempts are kept per share key and caller, so wrong guesses at one album are counted under
    // that album's key.
    const auto scope = album.share.value_or("");
    // Only a real guess counts: the share page's list asks every cover without a password,
    // and a reader who merely opened the list must not be locked out of an album.
    const bool guess = !password.value_or("").empty();
    // Compared first (it is quick and takes the same time either way), then counted in one step
    // with the check: a page's many requests with the right password count as nothing.
    const bool right = constant_time_equal(album.password.value_or(""), password.value_or(""));
    // A guess is recorded and judged in one call, where a value returned means refusal; a request
    // without a password only asks whether the caller is blocked already. So even the right
    // password is turned away when attempt refuses it.
    if (guess ? throttle.attempt(scope, caller, now, right).has_value() : throttle.blocked(scope, caller, now)) {
        return tesvani::utils::Error("429|Too many wrong passwords; try again later");
    }
    // An album without a password compares "" with "" and passes when none is sent; a password
    // sent to it does not match and ends here. The number before the bar is the status the error
    // carries.
    if (!right) return tesvani::utils::Error(fmt::format("403|{}", WRONG_PASSWORD));
    return tesvani::utils::ok();
}

error::HandlerResult albums(const DatabaseConnectionExt* db) {
    auto session = read_session(db);
    if (!session) return std::move(session).error();
    auto rows = shared::list_shared(*session);
    if (!rows) return std::move(rows).error();
    const auto today = tesvani::utils::file_name_today();
    auto out = nlohmann::ordered_json::array();
    for (const auto& row : *rows) {
        // Nobody has given a password at this point, so an album that has one is listed as locked.
        // One failing record fails the whole list.
        auto album = album_json(*session, row, today, false);
        if (!album) return std::move(album).error();
        out.push_back(std::move(*album));
    }
    return Reply::json(dump(out));
}

error::HandlerResult album(std::string key, ImagesQuery query, std::string caller,
                          const DatabaseConnectionExt* db) {
    auto session = read_session(db);
    if (!session) return std::move(session).error();
    auto found = verify(key, *session);
    if (!found) return std::move(found).error();
    // Only a password given is a guess: a visitor who merely opens the link sees the lock.
    bool unlocked = !has_password(*found);
    if (!unlocked && !query.password.value_or("").empty()) {
        auto checked = check_password(*found, query.password, caller);
        // Of the two refusals only the throttle's ends the request. A wrong password leaves
        // unlocked false, and the visitor gets the locked record instead of an error; this depends
        // on the "429|" prefix that check_password writes.
        if (!checked && checked.error().message().starts_with("429|")) return error::Error(std::move(checked).error());
        unlocked = checked.has_value();
    }
    const auto today = tesvani::utils::file_name_today();
    std::optional<std::string> password;
    if (query.password.value_or("") == today) password = today;
    auto out = album_json(*session, *found, password, unlocked);
    if (!out) return std::move(out).error();
    return Reply::json(dump(*out));
}

error::HandlerResult album_images_count(std::string key, ImagesQuery query, std::string caller,
                                        Query filter, const DatabaseConnectionExt* db) {
    auto session = read_session(db);
    if (!session) return std::move(session).error();
    auto found = open_album(key, query, caller, *session);
    if (!found) return std::move(found).error();
    // Counts only the photos that pass the filter, unlike the "files" member of the album record,
    // which is asked for with an empty one.
    auto count = shared::images_count(*session, found->id, filter);
    if (!count) return std::move(count).error();
    return Reply::json(std::to_string(*count));
}

error::HandlerResult album_stats(std::string key, ImagesQuery query, std::string caller,
                                 Query filter, const DatabaseConnectionExt* db) {
    auto session = read_session(db);
    if (!session) return std::move(session).error();
    auto found = open_album(key, query, caller, *session);
    if (!found) return std::move(found).error();
    auto rows = shared::images_all(*session, found->id, filter);
    if (!rows) return std::move(rows).error();
    return Reply::json(album_stats_json(*rows));
}

error::HandlerResult album_images(std::string key, Pagination page, ImagesQuery query,
                                  std::string caller, Query filter,
                                  const DatabaseConnectionExt* db) {
    auto session = read_session(db);
    if (!session) return std::move(session).error();
    auto found = open_album(key, query, caller, *session);
    if (!found) return std::move(found).error();
    auto rows = shared::images_page(*session, found->id, filter, page, &kept_reads());
    if (!rows) return std::move(rows).error();
    // The places of the photos on this machine's disk are no visitor's business (the texts stay
    // texts, empty): the page reads each photo by its id.
    for (auto& row : *rows) {
        row.path.clear();
        row.folder.clear();
        row.thumbnail.reset();
    }
    return record::rows_reply(*rows);
}

error::HandlerResult export_(std::string key, ImagesQuery query, std::string caller,
                             const DatabaseConnectionExt* db, ExportConfig body,
                             std::function<bool()> caller_gone) {
    // Limits that the body alone can break are tested before a session is taken.
    if (body.id.size() > MAX_EXPORT_FILES) return tesvani::utils::Error(std::string(TOO_MANY_FILES));
    if (body.option && body.option->size &&
        (body.option->size->width > MAX_EXPORT_EDGE || body.option->size->height > MAX_EXPORT_EDGE)) {
        return error::status(400, fmt::format("Export size may not exceed {} pixels", MAX_EXPORT_EDGE));
    }
    // One factor is widened to 64 bits before the multiplication, so the product is not formed in
    // the narrower type. Without a size it is 0, and both pixel limits below pass.
    const std::uint64_t picture_pixels =
        body.option && body.option->size ? std::uint64_t(body.option->size->width) * body.option->size->height : 0;
    if (picture_pixels > MAX_EXPORT_PIXELS) {
        return error::status(413, fmt::format("An exported picture may have at most {} pixels; {}x{} asks for {}",
                                              MAX_EXPORT_PIXELS, body.option->size->width,
                                              body.option->size->height, picture_pixels));
    }
    // Declared outside the block because they outlive it: the session is given up at its closing
    // brace and is not held while pictures are converted and the archive is written.
    std::vector<std::string> paths;
    std::string album_id;
    {
        auto session = read_session(db);
        if (!session) return std::move(session).error();
        auto found = open_album(key, query, caller, *session);
        if (!found) return std::move(found).error();
        album_id = std::to_string(found->id);
        auto selected = shared::export_paths(*session, found->id, body.id, body.all.value_or(false),
                                             MAX_EXPORT_FILES);
        if (!selected) return std::move(selected).error();
        paths = std::move(*selected);
    }
    // The earlier test saw only the ids listed in the body; with "all" the album itself supplies
    // the pictures, so the selection is measured again.
    if (paths.size() > MAX_EXPORT_FILES) return tesvani::utils::Error(std::string(TOO_MANY_FILES));
    // Each picture is charged the full size asked for: 100 pictures of 2000x1000 ask for 2,000,000
    // * 100 = 200,000,000 pixels.
    if (picture_pixels * paths.size() > MAX_EXPORT_TOTAL_PIXELS) {
        return error::status(413, fmt::format("An export may have at most {} pixels in all; {} pictures of {} "
                                              "pixels ask for {}",
                                              MAX_EXPORT_TOTAL_PIXELS, paths.size(), picture_pixels,
                                              picture_pixels * paths.size()));
    }
    // From the headers, before any work: a picture whose re-encode could never fit the budget.
    auto& memory = export_memory();
    if (body.option) {
        for (const auto& path : paths) {
            const auto bytes = tesvani::utils::export_::conversion_bytes(path, *body.option);
            // Compared with the whole budget, not with what is free now: a picture that fits can
            // wait for others to finish, one above the budget would never get its turn.
            if (bytes <= memory.budget()) continue;
            // The need is rounded up to whole MiB, so 1,048,577 bytes read as 2 MiB; the budget is
            // rounded down. Only the file name is shown, not its folder.
            return error::status(
                413, fmt::format("Re-encoding {} needs about {} MiB, more than the {} MiB that exports may hold at "
                                 "once; ask for smaller pictures, or for the originals (no size, format or quality)",
                                 std::filesystem::path(path).filename().string(), (bytes + (1 << 20) - 1) >> 20,
                                 memory.budget() >> 20));
        }
    }
    // Taken after the checks that can refuse the request, so a refused export does not occupy a
    // slot.
    if (auto refused = export_slots().enter(album_id, caller)) return error::status(429, *refused);
    // Gives the slot back on each way out from here, exceptions included. It must be created only
    // after enter has accepted, and it holds references, so album_id and caller have to outlive
    // it.
    struct Leave {
        const std::string& album;
        const std::string& caller;
        ~Leave() { export_slots().leave(album, caller); }
    } leave{album_id, caller};
    const auto folder = tesvani::utils::dir::cache("./temp");
    const auto name = export_name();
    std::vector<tesvani::utils::export_::Failure> unconverted;
    auto archive = tesvani::utils::export_::copy_files_to_zip(std::move(paths), name, folder, body.option, &memory,
                                                              {.stop = caller_gone, .unconverted = &unconverted});
    // Runs after failed exports too. The archive just written is named so that it is spared,
    // whatever its size.
    prune_export_archives(folder, KEEP_EXPORTS_FOR, MAX_EXPORTS_BYTES, name + ".zip");
    // Asked only after a failure, so an archive that was finished is still answered; the function
    // may be empty, hence the test before the call.
    if (!archive && caller_gone && caller_gone()) {
        return error::status(503, std::string(tesvani::utils::export_::STOPPED));
    }
    if (!archive) {
        // Its causes name folders of this machine: they go to the log, not to the network.
        tesvani::utils::log::error(LOG_TARGET, "export of a shared album: {}", archive.error().describe());
        return error::status(500, "The archive could not be written");
    }
    // The archive's name, which the file route reads: no folder of this machine.
    nlohmann::ordered_json reply{{"message", "ok"},
                                 {"path", std::filesystem::path(*archive).filename().string()}};
    // A visitor learns which pictures are not in the format asked, by name alone.
    if (!unconverted.empty()) {
        auto& list = reply["unconverted"] = nlohmann::ordered_json::array();
        for (const auto& one : unconverted) {
            list.push_back({{"file", std::filesystem::path(one.file).filename().string()}, {"reason", one.reason}});
        }
    }
    return Reply::json(dump(reply));
}

std::optional<std::string> ExportSlots::enter(const std::string& album, const std::string& caller) {
    // The three limits are tested and the three counts raised under one lock, so two callers
    // cannot both take the last place. A refusal comes before any count changes; nullopt means the
    // slot is taken and leave must follow.
    std::lock_guard lock(mutex_);
    if (running_ >= MAX_EXPORTS) return "Too many exports are running; try again later";
    // Looked up without inserting: a refused caller leaves nothing behind.
    auto running = [](const std::map<std::string, std::size_t>& counts, const std::string& key) {
        auto it = counts.find(key);
        return it == counts.end() ? std::size_t{0} : it->second;
    };
    if (running(albums_, album) >= MAX_EXPORTS_PER_ALBUM) return "An export of this album is running; try again later";
    if (running(callers_, caller) >= MAX_EXPORTS_PER_CALLER) return "An export of yours is running; try again later";
    ++running_;
    ++albums_[album];
    ++callers_[caller];
    return std::nullopt;
}

// The counterpart of an accepted enter, with the same album and caller. Without one, the lookups
// below would insert a zero and decrement it past its range.
void ExportSlots::leave(const std::string& album, const std::string& caller) {
    std::lock_guard lock(mutex_);
    --running_;
    // Entries that reach zero are erased, so the maps hold only albums and callers with a running
    // export and do not grow with past visitors.
    if (--albums_[album] == 0) albums_.erase(album);
    if (--callers_[caller] == 0) callers_.erase(caller);
}

ExportSlots& export_slots() {
    static ExportSlots cell;
    return cell;
}

// One budget for the process: concurrent exports draw on the same bytes, which is why export_
// compares each picture with it.
tesvani::utils::export_::MemoryBudget& export_memory() {
    static tesvani::utils::export_::MemoryBudget budget(EXPORT_MEMORY_BYTES);
    return budget;
}

// Walks the folder for export archives and keeps the newest ones that are young enough and fit in
// max_bytes; the others are deleted. The file named by keep is never deleted, but its size counts
// toward the total.
void prune_export_archives(const std::filesystem::path& folder, std::chrono::seconds max_age,
                           std::uintmax_t max_bytes, std::string_view keep) {
    namespace fs = std::filesystem;
    struct Archive {
        fs::path path;
        fs::file_time_type written;
        std::uintmax_t size;
    };
    std::vector<Archive> archives;
    std::error_code ec;
    const auto now = fs::file_time_type::clock::now();
    // The error_code overloads do not throw: a folder that cannot be opened ends the loop at once
    // with nothing to prune.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const auto file_name = it->path().filename().string();
        // Only names of the export pattern are candidates, so other files in the temporary folder
        // are left alone.
        if (file_name == keep || !is_export_archive_name(file_name) || !it->is_regular_file(ec)) continue;
        std::error_code stat_error;
        auto written = it->last_write_time(stat_error);
        auto size = it->file_size(stat_error);
        if (stat_error) continue;
        archives.push_back({it->path(), written, size});
    }
    // Newest first, so the space goes to recent archives before older ones are considered.
    std::sort(archives.begin(), archives.end(), [](const auto& a, const auto& b) { return a.written > b.written; });
    std::uintmax_t kept = 0;
    if (!keep.empty()) kept = fs::file_size(folder / keep, ec);
    // file_size returns the largest possible value on failure, for instance when the export left
    // no archive; without this reset nothing else would fit and the rest would be deleted.
    if (ec) kept = 0;
    for (const auto& archive : archives) {
        // With a limit of 100 and 40 taken by keep, archives of 50, 30 and 10 from new to old go
        // so: 90 fits, 120 does not and that file is removed, 100 fits again. A file too large
        // does not stop the walk.
        if (now - archive.written <= max_age && kept + archive.size <= max_bytes) {
            kept += archive.size;
            continue;
        }
        std::error_code ignored;
        // A file that cannot be removed is passed over, so pruning does not fail the export that
        // called it.
        fs::remove(archive.path, ignored);
    }
}

std::string export_name() {
    // Each thread has its own generator, seeded once, so concurrent exports need no lock here.
    thread_local std::mt19937_64 random{std::random_device{}()};
    // The form has to stay in step with is_export_archive_name, or pruning would pass over the
    // files. The random part is padded to 16 lower-case hex digits.
    return fmt::format("export_{}_{}_{:016x}", tesvani::utils::file_name_today(), tesvani::utils::timestamp(),
                       random());
}

bool is_export_archive_name(std::string_view name) {
    // export_YYYY-MM-DD_<seconds>_<16 hex>.zip
    auto digits = [](std::string_view s) {
        return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!name.starts_with("export_") || !name.ends_with(".zip")) return false;
    // Cuts the 7 characters of "export_" and the 4 of ".zip". The two cannot overlap, so the name
    // has at least 11 characters and the subtraction does not wrap.
    name = name.substr(7, name.size() - 11);
    // The shortest inner name is a date, a bar, one digit, a bar and the hex part: 29 characters.
    // The fixed positions read below rely on this.
    if (name.size() < 10 + 1 + 1 + 1 + 16) return false;
    auto date = name.substr(0, 10);
    if (!digits(date.substr(0, 4)) || date[4] != '-' || !digits(date.substr(5, 2)) || date[7] != '-' ||
        !digits(date.substr(8, 2)) || name[10] != '_') {
        return false;
    }
    // The hex part is taken from the end because the seconds before it vary in length.
    auto hex = name.substr(name.size() - 16);
    if (name[name.size() - 17] != '_') return false;
    if (!std::all_of(hex.begin(), hex.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
        return false;
    }
    // What lies between the two bars: for an inner name of 38 characters that is 38 - 11 - 17 = 10
    // digits from position 11.
    return digits(name.substr(11, name.size() - 11 - 17));
}

// Sums up the rows in one pass, then clusters the located ones into places. The located list and
// the time pointers refer into rows, which therefore must not change until the reply is built.
std::string album_stats_json(const std::vector<entity_images::Model>& rows) {
    nlohmann::ordered_json out;
    out["count"] = rows.size();

    std::unordered_map<std::string, std::int64_t> tags;
    std::int64_t rating_sum = 0;
    bool rated = false;
    std::vector<const entity_images::Model*> located;
    for (const auto& row : rows) {
        if (row.tags) {
            split_tags(*row.tags, [&](std::string_view piece) {
                // Blank pieces, such as those from a trailing separator, are not counted as tags.
                if (!is_blank(piece)) ++tags[std::string(piece)];
            });
        }
        if (row.rating) {
            rating_sum += *row.rating;
            rated = true;
        }
        // A row needs both coordinates to be located; the places and the time range below are
        // built from these rows alone.
        if (row.latitude && row.longitude) located.push_back(&row);
    }

    auto locations = nlohmann::ordered_json::array();
    if (!located.empty()) {
        auto groups = cluster::geo_feature::auto_clustering_ext_zero_cpoy(located, std::nullopt, std::nullopt);
        // A failed clustering is not an error for the visitor: the list of places stays empty and
        // the other statistics are still sent.
        if (groups) {
            for (const auto& group : *groups) {
                if (group.empty()) continue;
                // The first image speaks for its group, giving the position and the place name,
                // while the count covers the whole group.
                const auto& first = *group.front();
                const double latitude = first.latitude ? first.latitude->to_double() : 0.0;
                const double longitude = first.longitude ? first.longitude->to_double() : 0.0;
                locations.push_back(nlohmann::ordered_json{
                    {"longitude", std::isfinite(longitude) ? longitude : 0.0},
                    {"latitude", std::isfinite(latitude) ? latitude : 0.0},
                    {"location", first.location.value_or("")},
                    {"count", group.size()}});
            }
        }
    }
    out["location"] = std::move(locations);

    const database::entity::DateTime* begin = nullptr;
    const database::entity::DateTime* end = nullptr;
    for (const auto* row : located) {
        if (!row->date_time) continue;
        const auto& time = *row->date_time;
        // Widens the range only when a time lies outside it. Rows without a time are skipped, and
        // if none has one both ends stay null.
        if (begin == nullptr || begin->is_after(time)) begin = &time;
        if (end == nullptr || time.is_after(*end)) end = &time;
    }
    out["begin_time"] = begin ? nlohmann::ordered_json(begin->to_rfc3339()) : nlohmann::ordered_json(nullptr);
    out["end_time"] = end ? nlohmann::ordered_json(end->to_rfc3339()) : nlohmann::ordered_json(nullptr);

    if (tags.empty()) {
        out["tags"] = nullptr;
    } else {
        auto items = nlohmann::ordered_json::array();
        const std::pair<const std::string, std::int64_t>* most = nullptr;
        for (const auto& entry : tags) {
            items.push_back(entry.first);
            // Only a strictly larger count replaces the leader, so among equal counts the first
            // one met wins; the map has no fixed order, so that choice is not defined.
            if (most == nullptr || entry.second > most->second) most = &entry;
        }
        out["tags"] = nlohmann::ordered_json{
            {"items", std::move(items)}, {"tag", most->first}, {"tag_times", most->second}};
    }
    // The flag keeps an album without any rating, which gives null, apart from one whose ratings
    // sum to 0.
    out["rating"] = rated ? float32_json(static_cast<float>(rating_sum) / static_cast<float>(rows.size()))
                          : nlohmann::ordered_json(nullptr);
    return dump(out);
}

Router entry() {
    Router router;
    router.get("/", read::with(albums, read::db));
    router.get("/:key", read::with(album, read_key, read_images_query, read_caller, read::db));
    router.get("/:key/count", read::with(album_images_count, read_key, read_images_query,
                                         read_caller, read_filter, read::db));
    router.get("/:key/stats", read::with(album_stats, read_key, read_images_query, read_caller,
                                         read_filter, read::db));
    router.get("/:key/images", read::with(album_images, read_key, read::pagination,
                                          read_images_query, read_caller, read_filter, read::db));
    // Registered with on() because it needs options: it is marked as blocking, since writing the
    // archive takes long, and has a body limit of its own. As in the other routes, the readers
    // follow the order of the handler's parameters.
    router.on(Method::Post, "/:key/export",
              read::with(export_, read_key, read_images_query, read_caller, read::db, read_export,
                         read_caller_gone),
              RouteOptions{.blocking = true, .spool_folder = {}, .body_limit = EXPORT_BODY_LIMIT});
    return router;
}

}  // namespace tesvani::server::route::public_::album
