#include "server/app.h"

#include "server/assets.h"
#include "server/auth/jwt.h"
#include "server/auth/settings.h"
#include "server/cross_site.h"
#include "server/error.h"
#include "server/middleware/auth.h"
#include "server/read/query.h"
#include "server/route/auth.h"
#include "server/route/entry.h"
#include "server/route/public/entry.h"
#include "server/route/reverse_proxy.h"
#include "utils/env.h"
#include "utils/log.h"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <exception>

namespace tesvani::server {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::server";
// The desktop window loads the interface from this scheme.
constexpr std::string_view DESKTOP_SCHEME = "tesvani://";

constexpr std::string_view NAVIGATION_REFUSED =
    "Navigation refused: a link or a page opened as a document runs no route";

Reply not_found() { return Reply::text("Not Found", 404); }

// The path as the router reads it: each segment percent-decoded.
std::string routed_path(std::string_view path) {
    std::string out;
    while (!path.empty()) {
        if (path.front() == '/') {
            out += '/';
            path.remove_prefix(1);
            continue;
        }
        auto slash = path.find('/');
        out += percent_decode_segment(path.substr(0, slash));
        path.remove_prefix(slash == std::string_view::npos ? path.size() : slash);
    }
    return out;
}

// The reads the desktop window's images and links make, and that a tab may show: they change
// nothing and answer only picture, archive and plain bytes, never a page.
bool is_file_read(std::string_view path) {
    return path == "/api/utils/file/read" || path == "/api/utils/file/thumbnail";
}

// Paths of the server's own routes, as opposed to the page and its client routes.
bool is_route_path(std::string_view path) {
    for (std::string_view tree : {"/api", "/proxy", "/reverse_proxy", "/login", "/logout", "/ws", "/endpoint"}) {
        if (path.starts_with(tree) && (path.size() == tree.size() || path[tree.size()] == '/')) return true;
    }
    return false;
}

// Whether the browser opens the answer as a document (a link, a bookmark, window.open, a frame).
bool is_navigation(const Request& request) {
    auto mode = request.header("sec-fetch-mode");
    auto dest = request.header("sec-fetch-dest");
    return (mode && (iequals(*mode, "navigate") || iequals(*mode, "nested-navigate"))) ||
           (dest && (iequals(*dest, "document") || iequals(*dest, "iframe") || iequals(*dest, "frame")));
}

// Compares every byte whatever the earlier ones gave.
bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

error::HandlerResult websocket_route(Request& request) {
    if (!request.websocket_upgrade) {
        return error::status(400, "Connection header did not include 'upgrade'");
    }
    // The hub relays every progress event: it is closed like /api while login is enforced.
    if (auto refused = middleware::auth::check(request)) return std::move(*refused);
    Reply reply;
    reply.status = 101;
    reply.websocket_accept = true;
    return reply;
}

}  // namespace

std::string rfc3339(std::chrono::system_clock::time_point time) {
    auto since_epoch = time.time_since_epoch();
    auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count();
    std::time_t t = seconds.count();
    std::tm tm{};
    gmtime_r(&t, &tm);
    auto out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (nanos != 0) {
        auto fraction = fmt::format("{:09}", nanos);
        while (fraction.back() == '0') fraction.pop_back();
        out += "." + fraction;
    }
    return out + "Z";
}

std::string ping_body(std::chrono::system_clock::time_point now) {
    return fmt::format(R"({{"message":"ok","time":"{}"}})", rfc3339(now));
}

error::HandlerResult ping(Request&) {
    return Reply::json(ping_body(std::chrono::system_clock::now()));
}

bool is_allowed_host(std::string_view host, std::uint16_t port) {
    auto colon = host.rfind(':');
    if (colon == std::string_view::npos) return false;
    // Checked on every request: compared in place rather than against formatted texts.
    char digits[8];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, port);
    if (host.substr(colon + 1) != std::string_view(digits, static_cast<std::size_t>(end - digits))) {
        return false;
    }
    auto name = host.substr(0, colon);
    return iequals(name, "127.0.0.1") || iequals(name, "localhost") || iequals(name, "[::1]");
}

bool is_allowed_host(std::string_view host, std::string_view address, std::uint16_t port) {
    if (address.starts_with("127.")) return is_allowed_host(host, port);
    auto colon = host.rfind(':');
    if (colon == std::string_view::npos || host.substr(0, colon) != address) return false;
    char digits[8];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, port);
    return host.substr(colon + 1) == std::string_view(digits, static_cast<std::size_t>(end - digits));
}

bool is_allowed_origin(std::string_view origin, std::uint16_t port) {
    if (origin.size() > DESKTOP_SCHEME.size() && iequals(origin.substr(0, DESKTOP_SCHEME.size()), DESKTOP_SCHEME)) {
        return true;
    }
    // The server holds [::1] as well as 127.0.0.1 on its port, so "localhost" names it whichever
    // address a browser tries first. A side server's origin is not one of them: it serves only
    // the share page, which never calls this server.
    for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
        if (iequals(origin, fmt::format("http://{}:{}", name, port))) return true;
    }
    return false;
}

Router root_router() {
    // Handlers that never block answer on the connection's own thread.
    const RouteOptions inline_route{.blocking = false, .spool_folder = {}};
    Router root;
    root.on(Method::Get, "/_ping", ping, inline_route);
    root.on(Method::Post, "/login", route::auth::login,
            RouteOptions{.blocking = true, .spool_folder = {}, .body_limit = route::auth::LOGIN_BODY_LIMIT});
    root.on(Method::Get, "/logout", route::auth::logout, inline_route);
    // The embedded page and its files, so that a browser can open the server's own address.
    assets::add_page_routes(root, inline_route);

    Router api = route::entry();
    api.on(
        Method::Get, "/", [](Request&) -> error::HandlerResult { return Reply::text("api"); },
        inline_route);
    // Checked before the body is read: a caller without a token never gets a body buffered.
    api.guard(middleware::auth::check);
    root.nest("/api", std::move(api));

    Router ws;
    ws.on(Method::Get, "/", websocket_route, inline_route);
    root.nest("/ws", std::move(ws));

    root.nest("/endpoint", route::public_::entry());
    root.nest("/proxy", route::reverse_proxy::entry());
    Router get_forwarder;
    get_forwarder.get("/", route::reverse_proxy::reverse_proxy);
    get_forwarder.guard(middleware::auth::check);
    root.nest("/reverse_proxy", std::move(get_forwarder));
    return root;
}

App::App(Router router, std::uint16_t port, const DatabaseConnectionExt* db, std::string address,
         Handler fallback)
    : router_(std::move(router)), port_(port), db_(db), address_(std::move(address)) {
    if (fallback) fallback_ = Route{std::move(fallback), {}, RouteOptions{}};
}

Admission App::admit(Request& request) const {
    Admission admission;
    admission.started = std::chrono::steady_clock::now();
    auto host = request.header("host");
    if (!host && request.version >= 11) {
        // HTTP/1.1 requires the header; without it the host check below would be skipped.
        admission.reply = error::to_reply(error::status(400, "Missing Host header"));
        return admission;
    }
    if (host && !is_allowed_host(*host, address_, port_)) {
        // A page of another site that resolves its name to 127.0.0.1 must not reach the API.
        admission.reply = error::to_reply(error::status(403, "Host not allowed"));
        return admission;
    }
    if (auto reason = cross_site_refusal(request)) {
        admission.reply = error::to_reply(error::status(403, *reason));
        return admission;
    }
    if (request.header("origin")) {
        admission.cross_origin = true;
        if (request.method == Method::Options) {
            if (auto method = request.header("access-control-request-method")) {
                Reply reply;
                reply.status = 200;
                reply.headers.push_back({"Access-Control-Allow-Methods", std::string(*method)});
                if (auto headers = request.header("access-control-request-headers")) {
                    reply.headers.push_back({"Access-Control-Allow-Headers", std::string(*headers)});
                }
                reply.headers.push_back({"Access-Control-Max-Age", "600"});
                admission.reply = std::move(reply);
                return admission;
            }
        }
    }
    admission.reply = match(request, admission);
    return admission;
}

std::optional<Reply> App::match(Request& request, Admission& admission) const {
    request.db = db_;
    auto match = router_.match(request.method, request.path, request.params);
    // HEAD runs the GET handler of a path that has no HEAD route of its own; the session sends
    // no body for HEAD.
    if (request.method == Method::Head && match.kind == Match::Kind::MethodNotAllowed &&
        std::find(match.allowed.begin(), match.allowed.end(), Method::Get) != match.allowed.end()) {
        match = router_.match(Method::Get, request.path, request.params);
    }
    const std::vector<Guard>* guards = nullptr;
    switch (match.kind) {
        case Match::Kind::NotFound:
            if (!fallback_) return not_found();
            admission.route = &*fallback_;
            return std::nullopt;
        case Match::Kind::MethodNotAllowed:
            guards = match.guards;
            break;
        case Match::Kind::Found:
            guards = &match.route->guards;
            break;
    }
    if (guards != nullptr) {
        for (const auto& guard : *guards) {
            if (auto refused = guard(request)) return refused;
        }
    }
    if (match.kind == Match::Kind::MethodNotAllowed) {
        Reply reply;
        reply.status = 405;
        std::string allow;
        for (auto m : match.allowed) {
            if (!allow.empty()) allow += ",";
            allow += method_name(m);
        }
        reply.headers.push_back({"Allow", allow});
        return reply;
    }
    admission.route = match.route;
    return std::nullopt;
}

Reply App::complete(Request& request, Admission admission) const {
    Reply reply;
    if (admission.reply) {
        reply = std::move(*admission.reply);
    } else {
        try {
            auto result = admission.route->handler(request);
            reply = result ? std::move(*result) : error::to_reply(std::move(result).error());
        } catch (const std::exception& e) {
            utils::log::error(LOG_TARGET, "bug: a handler of {} threw: {}", request.path, e.what());
            reply = error::to_reply(error::status(500, "Internal Server Error"));
        } catch (...) {
            utils::log::error(LOG_TARGET, "bug: a handler of {} threw", request.path);
            reply = error::to_reply(error::status(500, "Internal Server Error"));
        }
    }
    if (admission.cross_origin) {
        if (!reply.header("access-control-allow-methods")) {
            reply.headers.push_back({"Access-Control-Expose-Headers", "*"});
        }
        reply.headers.push_back({"Access-Control-Allow-Origin", std::string(*request.header("origin"))});
        reply.headers.push_back({"Vary", "origin, access-control-request-method, access-control-request-headers"});
    }
    // Only failures are written, so a successful request never waits for the log.
    if (reply.status >= 400 || !reply.error_message.empty()) {
        error::log_request(request.method_text, error::log_uri(request.path, request.query),
                           reply.status, std::chrono::steady_clock::now() - admission.started, reply.error_message);
    }
    return reply;
}

std::optional<std::string_view> App::cross_site_refusal(const Request& request) const {
    cross_site::Marks marks{request.header("sec-fetch-site"), request.header("origin"),
                            request.header("referer")};
    const bool loopback = address_.starts_with("127.");
    const auto path = routed_path(request.path);
    // A link in a mail or a chat comes marked like the user's own typing ("none"), and
    // window.open like the page's own requests: whatever the site, a document opens the page or
    // a file, and GET routes that change the library never run for one.
    // GET /login is the page's own login screen, opened like any other page address.
    const bool login_page = path == "/login" && (request.method == Method::Get || request.method == Method::Head);
    if (loopback && is_navigation(request) && is_route_path(path) && !is_file_read(path) && !login_page) {
        return NAVIGATION_REFUSED;
    }
    auto reason = cross_site::refusal(marks, [&](std::string_view origin) {
        return is_allowed_origin(origin, port_) ||
               (!loopback && iequals(origin, fmt::format("http://{}:{}", address_, port_)));
    });
    if (!reason || marks.origin) return reason;
    const bool read = request.method == Method::Get || request.method == Method::Head;
    if (!read) return reason;
    // A side server's routes only read: a page of another site may embed a shared photo or
    // link to a shared album, and CORS keeps the album's JSON from that page.
    if (!loopback) return std::nullopt;
    // The desktop window's images and links come marked cross-site without an Origin; they
    // carry its key, or the login token, in the query. Either opens the file reads only: an
    // <img> of any other route would run it.
    if (request.query && is_file_read(path)) {
        if (auto query = read::Query::parse(*request.query)) {
            if (auto pass = query->get("authorization")) {
                const auto& key = auth::settings::window_key();
                if (!key.empty() && same_secret(*pass, key)) return std::nullopt;
                if (!pass->empty() && auth::jwt::Jwt::decode(auth::jwt::signing_secret(), *pass)) {
                    return std::nullopt;
                }
            }
        }
    }
    return reason;
}

Reply App::handle(Request& request) const { return complete(request, admit(request)); }

void App::log_rejected(const Request& request, int status, std::chrono::nanoseconds elapsed) const {
    error::log_request(request.method_text, error::log_uri(request.path, request.query), status,
                       elapsed);
}

}  // namespace tesvani::server
