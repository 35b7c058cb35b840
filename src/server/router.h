#pragma once

#include "server/error.h"
#include "server/request.h"

#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A small router: path templates with ":name" captures, nesting under prefixes, route layers.
namespace tesvani::server {

//! A route handler. Runs on the handler pool; may block.
using Handler = std::function<error::HandlerResult(Request&)>;
//! A route layer: runs around a handler and decides whether to call `next`.
using Layer = std::function<error::HandlerResult(Request&, const Handler& next)>;
//! A check that runs before a route's body is read (the token check): a reply refuses the
//! request, none lets it through. Runs on an I/O thread: must not block.
using Guard = std::function<std::optional<Reply>(Request&)>;

//! How the server runs a route.
struct RouteOptions {
    //! The handler may block (database, files, models, password hashing), so it runs on the
    //! handler pool; a handler that never blocks runs on the connection's own thread.
    bool blocking = true;
    //! Gives the folder where the body is kept in an unnamed temporary file instead of memory
    //! (see Request::body_file); none keeps the body in memory.
    std::function<std::filesystem::path()> spool_folder;
    //! The largest body the route takes, for routes whose body is a small record; a larger one
    //! is refused with 413 before any of it is read. None keeps the server's own limit.
    std::optional<std::uint64_t> body_limit = std::nullopt;
};

//! One registered route.
struct Route {
    Handler handler;
    //! Guards in the order they were added; all must pass before the body is read.
    std::vector<Guard> guards;
    RouteOptions options;
};

//! The handlers of one resource; empty ones are not registered.
struct Resource {
    Handler list, create, clean;                         // "/": GET, POST, DELETE
    Handler find_one, update, remove, disable, restore;  // "/:id": GET, PUT, DELETE, PATCH, HEAD
    Handler count;                                       // "/count": GET
};

//! The outcome of matching a request against the routes.
struct Match {
    enum class Kind { Found, MethodNotAllowed, NotFound };
    Kind kind = Kind::NotFound;
    //! The handler (Found); valid while the router lives.
    const Handler* handler = nullptr;
    //! The route (Found); valid while the router lives.
    const Route* route = nullptr;
    //! The methods the path has (MethodNotAllowed), in a fixed order.
    std::vector<Method> allowed;
    //! The guards of the path's first allowed method (MethodNotAllowed): a path's other methods
    //! are refused only to callers its routes would let through.
    const std::vector<Guard>* guards = nullptr;
};

class Router {
public:
    Router();
    ~Router();
    Router(Router&&) noexcept;
    Router& operator=(Router&&) noexcept;

    //! Registers `handler` for `method` at `path` ("/", "/count", "/:id/image"). A path and
    //! method registered twice is a bug.
    Router& on(Method method, std::string_view path, Handler handler, RouteOptions options = {});
    Router& get(std::string_view path, Handler h) { return on(Method::Get, path, std::move(h)); }
    Router& post(std::string_view path, Handler h) { return on(Method::Post, path, std::move(h)); }
    Router& put(std::string_view path, Handler h) { return on(Method::Put, path, std::move(h)); }
    Router& del(std::string_view path, Handler h) { return on(Method::Delete, path, std::move(h)); }
    Router& patch(std::string_view path, Handler h) { return on(Method::Patch, path, std::move(h)); }
    Router& head(std::string_view path, Handler h) { return on(Method::Head, path, std::move(h)); }

    //! Moves every route of `child` under `prefix`: "/" becomes the prefix itself, R becomes
    //! prefix + R.
    Router& nest(std::string_view prefix, Router child);
    //! Registers the resource pattern at this router's root.
    Router& resource(Resource handlers);
    //! Wraps every route registered so far in `layer`.
    Router& layer(const Layer& layer);
    //! Adds `guard` to every route registered so far.
    Router& guard(const Guard& guard);

    //! Matches a raw (undecoded) path. On Found, the captures are written to `params`.
    Match match(Method method, std::string_view path,
                std::map<std::string, std::string, std::less<>>& params) const;

    //! The route tree's node; internal to router.cpp.
    struct Node;

private:
    std::unique_ptr<Node> root_;
};

//! Decodes %XX escapes of one path segment; invalid escapes stay as they are.
std::string percent_decode_segment(std::string_view text);

}  // namespace tesvani::server
