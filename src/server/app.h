#pragma once

#include "server/request.h"
#include "server/router.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The request pipeline of the main server, free of any network code: the layers around the
// router, outermost first: request log, host check, cross-site gate, CORS, database extension,
// routes.
namespace tesvani::server {

//! The ping reply {"message":"ok","time":<RFC 3339 UTC>}.
std::string ping_body(std::chrono::system_clock::time_point now);
//! RFC 3339 UTC with the fraction's trailing zeros removed ("2024-05-01T10:00:00.5Z").
std::string rfc3339(std::chrono::system_clock::time_point time);

//! The /_ping handler.
error::HandlerResult ping(Request& request);
//! Whether a Host header names this server on a loopback name or address.
bool is_allowed_host(std::string_view host, std::uint16_t port);
//! Whether a Host header names a server bound to `address`: a loopback name or address when
//! that is loopback, otherwise exactly "address:port".
bool is_allowed_host(std::string_view host, std::string_view address, std::uint16_t port);
//! Whether an Origin is one of the program's own: the desktop window's scheme or this server on
//! a loopback name or address.
bool is_allowed_origin(std::string_view origin, std::uint16_t port);

//! The root router: /_ping, /login, /logout, /api (behind the token check), /ws, the public
//! /endpoint routes and the forwarders /proxy and /reverse_proxy.
Router root_router();

//! What the checks made of a request before its body was read.
struct Admission {
    //! The reply when the request is answered without its route: refused (host, origin, token),
    //! a CORS preflight, no such path or method.
    std::optional<Reply> reply;
    //! The route to run otherwise; valid while the app lives.
    const Route* route = nullptr;
    //! The request came from an allowed Origin: the reply gets the CORS headers.
    bool cross_origin = false;
    std::chrono::steady_clock::time_point started;
};

class App {
public:
    //! `db` must outlive the app; null leaves requests without the database extension.
    //! `address` is the bound IPv4 address; `fallback` answers paths no route has.
    App(Router router, std::uint16_t port, const DatabaseConnectionExt* db,
        std::string address = "127.0.0.1", Handler fallback = {});

    //! The checks that need only the request head: host, origin, CORS preflight, route match
    //! and the route's guards (the token check). Never blocks, never throws.
    Admission admit(Request& request) const;
    //! Runs the admitted route (unless the admission already holds the reply), adds the CORS
    //! headers and writes the request log. Never throws; blocks when the route does.
    Reply complete(Request& request, Admission admission) const;
    //! `admit`, then `complete`. May block (run it on the handler pool).
    Reply handle(Request& request) const;
    //! Writes the request log line of a reply the session made itself (413, 400).
    void log_rejected(const Request& request, int status, std::chrono::nanoseconds elapsed) const;

    std::uint16_t port() const { return port_; }
    //! Sets the bound port (known only once the listener is bound).
    void set_port(std::uint16_t port) { port_ = port; }

private:
    std::optional<Reply> match(Request& request, Admission& admission) const;
    // Why the cross-site gate refuses the request; none lets it go on.
    std::optional<std::string_view> cross_site_refusal(const Request& request) const;

    Router router_;
    std::uint16_t port_;
    const DatabaseConnectionExt* db_;
    std::string address_;
    std::optional<Route> fallback_;
};

}  // namespace tesvani::server
