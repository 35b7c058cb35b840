/*
 * Answers file bytes and thumbnails to callers without a login. A request's query becomes a
 * `File`, and `check_access` turns that into a path the caller may read: an export archive by its
 * name, or else a member of a shared album by key and password. Both handlers call it before they
 * touch the file, then read or render it and add the cache headers. Refusals carry their status in
 * front of the message, as in "404|...", and server failures are logged and answered without their
 * cause.
 */
#include "server/route/public/utils.h"

#include "config/config.h"
#include "database/connection.h"
#include "database/items/shared_albums.h"
#include "server/app.h"
#include "server/route/public/album.h"
#include "server/route/utils/lookup.h"
#include "utils/dir.h"
#include "utils/log.h"
#include "utils/thumb.h"
#include "utils/whole_file.h"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <iterator>

namespace tesvani::server::route::public_::utils {
namespace {

namespace fs = std::filesystem;
namespace shared = database::items::shared_albums;

constexpr std::string_view LOG_TARGET = "tesvani_lib::server::route::public::utils";

constexpr std::string_view FILE_NOT_FOUND = "File not found";

// One text for an unknown key, a wrong password, a path outside the album and a missing file, so
// the answer does not tell which it was.
tesvani::utils::Error not_found() { return tesvani::utils::Error(fmt::format("404|{}", FILE_NOT_FOUND)); }

std::string lower(std::string_view text) {
    std::string out(text);
    // The byte goes through unsigned char because `std::tolower` is undefined for negative values,
    // which bytes of non-ASCII names can be.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

void add_cache_headers(Reply& reply, const std::optional<bool>& nocache) {
    // Caching has to be asked for with `nocache=false`; a request without the field gets no cache
    // headers.
    if (!nocache || *nocache) return;
    reply.headers.push_back(
        {"Expires", rfc3339(std::chrono::system_clock::now() + std::chrono::hours(1))});
    reply.headers.push_back({"Cache-Control", "public, max-age=600"});
}

read::Read<File> read_file(const Request& request) {
    return read::query_record<File, &File::from_pairs>(request);
}

// The address comes without its port, so a caller that opens a new connection still counts as the
// same one.
read::Read<std::string> read_caller(const Request& request) { return album::peer_address(request); }

fs::path canonical_or_self(const fs::path& path) {
    std::error_code ec;
    // Resolves links in the part of the path that exists and normalizes the rest, so a missing
    // file still gets a comparable path; on an error only the text is normalized.
    auto out = fs::weakly_canonical(path, ec);
    return ec ? path.lexically_normal() : out;
}

// The export archive the path names: its name alone (as the export answers it), or the name in
// the cache's "temp" folder.
std::optional<fs::path> export_archive(const fs::path& path) {
    if (!album::is_export_archive_name(path.filename().string())) return std::nullopt;
    // The name carries 64 random bits: knowing it is the permission. The folder must be the
    // cache's own, reached without any detour.
    const auto folder = tesvani::utils::dir::cache("./temp");
    if (!path.has_parent_path()) {
        std::error_code ec;
        // `symlink_status` does not follow a link, so a link placed in the folder under an
        // archive's name is refused. With `ec` given, a failure counts as no archive instead of
        // throwing.
        if (!fs::is_regular_file(fs::symlink_status(folder / path, ec))) return std::nullopt;
        return folder / path;
    }
    // A relative path with a folder in it is refused. Both folders are resolved before they are
    // compared, so a cache folder that lies behind a link still matches.
    if (!path.is_absolute() || canonical_or_self(path.parent_path()) != canonical_or_self(folder)) return std::nullopt;
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
    return path;
}

// A failure whose causes may name folders of this machine: logged, and answered without them.
// A refusal of the caller's request (a 4xx of our own) stays as it is.
error::Error hidden(tesvani::utils::Error error, std::string_view answer) {
    if (error::split_status(error.message()).status < 500) return error;
    tesvani::utils::log::error(LOG_TARGET, "{}: {}", answer, error.describe());
    return error::status(500, answer);
}

std::optional<bool> parse_bool(std::string_view text) {
    if (text == "true") return true;
    if (text == "false") return false;
    return std::nullopt;
}

}  // namespace

// Skips fields it does not know, even repeated ones, but refuses a known field that comes twice or
// has a malformed value, so no value silently replaces another.
tesvani::utils::Result<File> File::from_pairs(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
    File out;
    bool has_path = false;
    std::vector<std::string_view> seen;
    for (const auto& [key, value] : pairs) {
        static constexpr std::string_view KEYS[] = {"path", "id", "size", "only_icon", "raw", "nocache", "key", "password"};
        if (std::find(std::begin(KEYS), std::end(KEYS), key) == std::end(KEYS)) continue;
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
            return tesvani::utils::Error(fmt::format("duplicate field `{}`", key));
        }
        // The views point into `pairs`, which outlives the loop, so no key is copied.
        seen.push_back(key);
        if (key == "path") {
            out.path = value;
            has_path = true;
        } else if (key == "size" || key == "id") {
            std::int32_t n = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            // The whole text must be one 32-bit number: "12px" stops before the end, "3000000000"
            // is out of range, and "+5" or " 5" does not start with a digit or a minus sign.
            if (ec != std::errc() || end != value.data() + value.size() || value.empty()) {
                return tesvani::utils::Error(fmt::format("{}: invalid digit found in string", key));
            }
            (key == "size" ? out.size : out.id) = n;
        } else if (key == "key") {
            out.key = value;
        } else if (key == "password") {
            out.password = value;
        } else {
            auto flag = parse_bool(value);
            if (!flag) return tesvani::utils::Error(fmt::format("{}: provided string was not `true` or `false`", key));
            (key == "only_icon" ? out.only_icon : key == "raw" ? out.raw : out.nocache) = *flag;
        }
    }
    // An `id` can stand in for the path. An empty `path=` counts as given here and is turned away
    // in `check_access`.
    if (!has_path && !out.id) return tesvani::utils::Error("missing field `path`");
    return out;
}

std::vector<std::string> allowed_extensions(std::string_view scan_pattern) {
    // "*.{jpg,png,...}"
    std::vector<std::string> out;
    // "*.{jpg,png}" gives jpg, png, zip and log; a pattern without braces leaves only the last
    // two. Empty items, as in "{jpg,,png}", are dropped.
    auto open = scan_pattern.find('{');
    auto close = scan_pattern.rfind('}');
    if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
        auto list = scan_pattern.substr(open + 1, close - open - 1);
        while (!list.empty()) {
            auto comma = list.find(',');
            auto item = list.substr(0, comma);
            if (!item.empty()) out.emplace_back(item);
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
    }
    // Export archives pass through the same extension check in `file_read`, so without this entry
    // they could not be fetched.
    out.emplace_back("zip");
    out.emplace_back("log");
    return out;
}

std::optional<std::string> extension_of(std::string_view file_name) {
    auto dot = file_name.rfind('.');
    // A leading dot starts a hidden file's name, so ".profile" has no extension. "a." gives an
    // empty one, which is not in the list of `allowed_extensions`.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return std::string(file_name.substr(dot + 1));
}

std::string_view content_type_of(std::string_view extension) {
    if (extension == "jpeg" || extension == "jpg") return "image/jpeg";
    if (extension == "png") return "image/png";
    if (extension == "gif") return "image/gif";
    if (extension == "zip") return "application/zip";
    return "application/octet-stream";
}

tesvani::utils::Result<fs::path> check_access(const File& file, std::string_view caller,
                                              const DatabaseConnectionExt* db) {
    const fs::path requested(file.path);
    // An archive needs neither key nor password, so it is tried before both. A request with an
    // `id` skips this, and its path is not used at all.
    if (!file.id) {
        if (auto archive = export_archive(requested)) return *archive;
    }
    if (!file.key || (file.path.empty() && !file.id)) return not_found();
    auto session = db->read_only.acquire();
    if (!session) return std::move(session).error();
    auto found = album::verify(*file.key, *session);
    // The album comes before the password, since the password rule and the throttle both work on
    // the album found.
    if (!found) return not_found();
    if (auto checked = album::check_password(*found, file.password, caller); !checked) {
        // Blocked callers learn they are blocked; every other refusal looks like a missing file.
        if (checked.error().message().starts_with("429|")) {
            return std::move(checked).error();
        }
        return not_found();
    }
    // The lookup takes the album's own id beside the image id, and an image it does not find there
    // is answered like a missing file.
    if (file.id) {
        auto member = shared::member_image_path(*session, found->id, *file.id);
        if (!member) return std::move(member).error();
        if (!*member) return not_found();
        return fs::path(**member);
    }
    // Members are looked up by the text given and by its lexical normal form; only a member
    // whose real location is that of the request passes, so ".." and links cannot leave it.
    std::vector<std::string> candidates{file.path};
    const auto normal = requested.lexically_normal().string();
    if (normal != file.path) candidates.push_back(normal);
    auto members = shared::members_among(*session, found->id, candidates, &album::kept_reads());
    if (!members) return std::move(members).error();
    if (members->empty()) return not_found();
    // For the member "/p/a.jpg", the request "/p/x/../a.jpg" is found by its normal form. If
    // "/p/x" is a link to "/q/y", the request really leads to "/q/a.jpg", so the two differ and it
    // is refused.
    const auto real = canonical_or_self(requested);
    for (const auto& member : *members) {
        if (canonical_or_self(member) == real) return requested;
    }
    return not_found();
}

error::HandlerResult authorized() { return Reply::text("authorized"); }

error::HandlerResult file_read(File file, std::string caller, const DatabaseConnectionExt* db) {
    auto granted = check_access(file, caller, db);
    if (!granted) return error::Error(std::move(granted).error());
    const auto allowed = allowed_extensions(config::cfg().exts());
    const fs::path path = std::move(*granted);
    std::error_code ec;
    auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) return error::Error(not_found());
    // Checked before the extension, because a folder may be named like a picture, such as
    // "trip.jpg".
    if (fs::is_directory(status)) return error::status(403, "Access to directories is not allowed");
    auto extension = extension_of(path.filename().string());
    if (!extension) return error::status(403, "File has no extension");
    // Lets "PHOTO.JPG" pass a list that holds "jpg".
    auto lowered = lower(*extension);
    if (std::find(allowed.begin(), allowed.end(), lowered) == allowed.end()) {
        return error::status(403, fmt::format("File extension '{}' is not allowed", lowered));
    }
    // The file is held in memory as a whole, so the refusals above come before any of it is read.
    auto bytes = tesvani::utils::read_whole(path);
    if (!bytes) return hidden(std::move(bytes).error(), "Failed to read file");
    Reply reply;
    reply.content_type = std::string(content_type_of(*extension));
    reply.body = std::move(*bytes);
    add_cache_headers(reply, file.nocache);
    return reply;
}

error::HandlerResult thumbnail(File file, std::string caller, const DatabaseConnectionExt* db) {
    auto granted = check_access(file, caller, db);
    if (!granted) return error::Error(std::move(granted).error());
    const fs::path path = std::move(*granted);
    tesvani::utils::Result<std::vector<std::uint8_t>> bytes = std::vector<std::uint8_t>{};
    // `size` plays no part when `raw` is set. A raw picture that cannot be read is replaced by the
    // empty one, so only a failure of that too becomes an error.
    if (file.raw.value_or(false)) {
        bytes = tesvani::utils::thumb::image_raw(path);
        if (!bytes) bytes = tesvani::utils::thumb::empty(std::nullopt);
    } else {
        std::optional<std::uint32_t> size;
        if (file.size) size = static_cast<std::uint32_t>(*file.size);
        bytes = tesvani::utils::thumb::thumbnail(path, size);
    }
    if (!bytes) return hidden(std::move(bytes).error(), "The thumbnail could not be made");
    Reply reply;
    // The type comes from the bytes made, not from the file's extension, as the replacement
    // picture need not have the file's format.
    reply.content_type = std::string(tesvani::utils::thumb::media_type(*bytes));
    reply.body.assign(bytes->begin(), bytes->end());
    add_cache_headers(reply, file.nocache);
    return reply;
}

Router entry() {
    Router router;
    // The answer is a fixed text that needs neither disk nor database, so the route is marked as
    // not blocking.
    router.on(
        Method::Get, "/authorized", [](Request&) { return authorized(); },
        RouteOptions{.blocking = false, .spool_folder = {}});
    // The readers stand in the order of the handler's parameters: the file, the caller, then the
    // database.
    router.get("/file", read::with(file_read, read_file, read_caller, read::db));
    router.get("/file/thumbnail", read::with(thumbnail, read_file, read_caller, read::db));
    // The share page reads its places in its viewer's language; the names are the program's own.
    router.post("/place/names", read::with(route::utils::place_names, route::utils::read_place_texts));
    return router;
}

}  // namespace tesvani::server::route::public_::utils
