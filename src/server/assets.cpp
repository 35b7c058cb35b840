#include "server/assets.h"

#include "native_bridge/assets.h"

namespace tesvani::server::assets {
namespace {

constexpr std::string_view MAIN_PAGE = "/index.html";

const native_bridge::assets::PlainFile* find(std::string_view path) {
    for (const auto& file : native_bridge::assets::plain_table()) {
        if (file.path == path) return &file;
    }
    return nullptr;
}

bool under(std::string_view path, std::string_view prefix) {
    return path == prefix || (path.starts_with(prefix) && path[prefix.size()] == '/');
}

}  // namespace

Reply not_found() { return Reply::text("Not Found", 404); }

bool is_page_route(std::string_view path) {
    return path == "/" || path == MAIN_PAGE || path == "/empty" || path == "/login" || under(path, "/home");
}

error::HandlerResult page(Request& request) {
    if (request.method != Method::Get && request.method != Method::Head) return not_found();
    std::string_view path = request.path;
    // A page route answers the main page itself, never a file that happens to share its name.
    const bool route = is_page_route(path);
    const auto* file = find(route ? MAIN_PAGE : path);
    if (file == nullptr) return not_found();
    Reply reply;
    reply.content_type = file->mime;
    reply.body = file->bytes;
    // The page names its scripts by content; the page itself must be asked again after an update.
    const bool hashed = path.starts_with("/assets/");
    reply.headers.push_back({"Cache-Control", hashed ? "public, max-age=31536000, immutable" : "no-cache"});
    return reply;
}

void add_page_routes(Router& router, const RouteOptions& options) {
    // The page's own router shows at most "/home/search/person/:id": three levels below "/home".
    static constexpr std::string_view ROUTES[] = {"/",     "/empty",   "/login",      "/home",
                                                  "/home/:a", "/home/:a/:b", "/home/:a/:b/:c"};
    for (auto route : ROUTES) router.on(Method::Get, route, page, options);
    for (const auto& file : native_bridge::assets::plain_table()) {
        if (file.path.starts_with("/assets/")) continue;
        router.on(Method::Get, file.path, page, options);
    }
    router.on(Method::Get, "/assets/:file", page, options);
}

}  // namespace tesvani::server::assets
