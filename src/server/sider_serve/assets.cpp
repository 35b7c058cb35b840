/*
 * Answers requests from the table of files built into the program. The handler strips the leading
 * slashes from the request path, puts the share page in place of an empty one, looks the rest up
 * by exact comparison and copies the file found into the reply. The content type is derived from
 * the name alone, not from the data.
 */
#include "server/sider_serve/assets.h"

#include "native_bridge/assets.h"

#include <algorithm>

namespace tesvani::server::sider_serve::assets {

std::optional<EmbeddedFile> Assets::get(std::string_view path) {
    std::string wanted(path);
    std::replace(wanted.begin(), wanted.end(), '\\', '/');
    // The table's paths start with "/"; an asked path never does, so "//x" finds nothing.
    for (const auto& file : native_bridge::assets::plain_table()) {
        std::string_view name = file.path;
        if (!name.starts_with('/')) continue;
        // The result must not point into `wanted`, which ends with this call: path and data are
        // taken from the table entry, and the type is static text.
        if (name.substr(1) == wanted) return EmbeddedFile{file.path, mime_of(wanted), file.bytes};
    }
    return std::nullopt;
}

std::string_view mime_of(std::string_view path) {
    // The directory part is cut off first, so the dot in "v1.2/readme" is not taken for an
    // extension. The last dot counts: "app.js.map" is looked up as "map". The comparison is
    // case-sensitive, so "PNG" is unknown.
    auto slash = path.rfind('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    auto extension = name.substr(dot + 1);
    struct Type {
        std::string_view extension, mime;
    };
    static constexpr Type TYPES[] = {
        {"html", "text/html"},       {"htm", "text/html"},         {"js", "text/javascript"},
        {"mjs", "text/javascript"},  {"css", "text/css"},          {"svg", "image/svg+xml"},
        {"json", "application/json"}, {"png", "image/png"},        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},      {"gif", "image/gif"},         {"webp", "image/webp"},
        {"ico", "image/x-icon"},     {"woff", "font/woff"},        {"woff2", "font/woff2"},
        {"txt", "text/plain"},       {"wasm", "application/wasm"}, {"map", "application/json"},
    };
    for (const auto& type : TYPES) {
        if (type.extension == extension) return type.mime;
    }
    return "application/octet-stream";
}

error::HandlerResult static_handler(Request& request) {
    std::string_view path = request.path;
    while (path.starts_with('/')) path.remove_prefix(1);
    // The side server carries only the share page's routes, so its root is the share page: the
    // main interface could not work there.
    if (path.empty()) path = "share.html";
    auto file = Assets::get(path);
    if (!file) return Reply::text("Not Found", 404);
    Reply reply;
    reply.content_type = std::string(file->mime);
    reply.body = std::string(file->data);
    return reply;
}

}  // namespace tesvani::server::sider_serve::assets
