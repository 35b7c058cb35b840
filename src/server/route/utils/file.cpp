/*
 * Serves picture files and thumbnails from local paths. Both routes share one query struct, filled
 * by read_file_query, and finish in bytes_reply, which sets the content type and adds the cache
 * headers. file_read narrows a path down step by step before it loads the file, whereas thumbnail
 * leaves the loading to the thumb utilities and takes the type from the bytes they return.
 */
#include "server/route/utils/file.h"

#include "config/config.h"
#include "server/app.h"
#include "server/read/query.h"
#include "utils/thumb.h"
#include "utils/whole_file.h"

#include <fmt/core.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

namespace tesvani::server::route::utils {
namespace {

namespace thumb = ::tesvani::utils::thumb;

// Only "false" asks for the cache headers; absent and "true" send none.
void add_cache_headers(Reply& reply, const File& file) {
    // An empty optional compares unequal to false, so an absent flag leaves here just as true
    // does.
    if (file.nocache != false) return;
    const auto expires = std::chrono::system_clock::now() + std::chrono::hours(1);
    reply.headers.push_back({"Expires", rfc3339(expires)});
    // Under HTTP caching rules max-age takes precedence over Expires, so a cache that knows it
    // keeps the reply for ten minutes, not the hour above.
    reply.headers.push_back({"Cache-Control", "public, max-age=600"});
}

std::string lower(std::string text) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // the bytes of non-ASCII names can be where char is signed.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

Reply bytes_reply(std::string body, std::string_view type, const File& file) {
    Reply reply;
    reply.content_type = std::string(type);
    reply.body = std::move(body);
    add_cache_headers(reply, file);
    return reply;
}

}  // namespace

::tesvani::utils::Result<File, error::Error> read_file_query(const Request& request) {
    auto query = read::Query::of(request);
    if (!query) return std::move(query).error();
    File file;
    auto path = query->text("path");
    if (!path) return std::move(path).error();
    // Two layers are told apart: the outer result fails on a query that cannot be read, the inner
    // optional is empty when the field is absent.
    if (!*path) return error::status(400, "Failed to deserialize query string: missing field `path`");
    file.path = std::move(**path);
    auto size = query->i32("size");
    if (!size) return std::move(size).error();
    file.size = *size;
    // Pairs each key with the member it fills; the first malformed flag ends the read with its
    // error.
    for (auto [key, slot] : {std::pair{"only_icon", &file.only_icon}, std::pair{"raw", &file.raw},
                             std::pair{"nocache", &file.nocache}}) {
        auto flag = query->boolean(key);
        if (!flag) return std::move(flag).error();
        *slot = *flag;
    }
    return file;
}

std::vector<std::string> allowed_extensions() {
    // A copy of the configured list, so the additions below do not reach the configuration.
    auto allowed = config::cfg().formats();
    for (const char* tail : {"zip", "log", "ext"}) allowed.emplace_back(tail);
    return allowed;
}

// Only the part after the last slash counts: "/a.d/readme" has no extension, "/a/x.tar.GZ" gives
// "GZ" with its case kept, "/a/.profile" gives none and "/a/x." gives empty text.
std::optional<std::string> file_extension(std::string_view path) {
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return std::string(name.substr(dot + 1));
}

std::string_view content_type(std::string_view extension) {
    if (extension == "jpeg" || extension == "jpg") return "image/jpeg";
    if (extension == "png") return "image/png";
    if (extension == "gif") return "image/gif";
    if (extension == "zip") return "application/zip";
    return "application/octet-stream";
}

error::HandlerResult file_read(File file) {
    const auto allowed = allowed_extensions();
    struct stat info {};
    // A failing stat for whatever reason, not just a missing file, answers 404.
    if (file.path.empty() || ::stat(file.path.c_str(), &info) != 0) {
        return error::status(404, "File not found");
    }
    // Tested before the extension, since a folder may be named like a picture, such as "trip.jpg".
    if (S_ISDIR(info.st_mode)) return error::status(403, "Access to directories is not allowed");
    const auto extension = file_extension(file.path);
    if (!extension) return error::status(403, "File has no extension");
    const auto lowered = lower(*extension);
    // Only the request's side is lowered, so an entry of the list has to be lower-case to match.
    if (std::find(allowed.begin(), allowed.end(), lowered) == allowed.end()) {
        return error::status(403, fmt::format("File extension '{}' is not allowed", lowered));
    }
    auto bytes = ::tesvani::utils::read_whole(file.path);
    if (!bytes) {
        return error::status(500, fmt::format("Failed to read file: {}", bytes.error().describe()));
    }
    // The extension goes in as written: "a.JPG" passes the check above as "jpg" but is sent as
    // application/octet-stream.
    return bytes_reply(std::move(*bytes), content_type(*extension), file);
}

error::HandlerResult thumbnail(File file) {
    std::vector<std::uint8_t> bytes;
    // With raw set, the size is neither checked nor used.
    if (file.raw == true) {
        auto full = thumb::image_raw(file.path);
        if (full) {
            bytes = std::move(*full);
        } else {
            // An unreadable picture shows as the empty placeholder, not as a failure.
            auto placeholder = thumb::empty(std::nullopt);
            if (!placeholder) return std::move(placeholder).error();
            bytes = std::move(*placeholder);
        }
    } else {
        // Checked here so that a negative edge is not read as a huge unsigned one.
        if (file.size && (*file.size < 1 || *file.size > static_cast<std::int32_t>(thumb::MAX_SIZE))) {
            return error::status(400, fmt::format("thumbnail size must be between 1 and {}, got {}",
                                                  thumb::MAX_SIZE, *file.size));
        }
        // Stays empty when the query names no size, which leaves the choice to the thumbnail code.
        std::optional<std::uint32_t> size;
        if (file.size) size = static_cast<std::uint32_t>(*file.size);
        auto made = thumb::thumbnail(file.path, size);
        if (!made) return std::move(made).error();
        bytes = std::move(*made);
    }
    // Judged from the bytes, not the path, because a placeholder need not have the format of the
    // file asked for.
    const auto type = thumb::media_type(bytes);
    return bytes_reply(std::string(bytes.begin(), bytes.end()), type, file);
}

}  // namespace tesvani::server::route::utils
