#pragma once

#include "server/request.h"
#include "server/router.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

// The request pipeline of the main server, free of any network code: the layers around the
// router, outermost first: request log, host check, CORS, database extension, routes.
namespace tesvani::server {

//! The ping reply {"message":"ok","time":<RFC 3339 UTC>}.
std::string ping_body(std::chrono::system_clock::time_point now);
//! RFC 3339 UTC with the fraction's trailing zeros removed ("2024-05-01T10:00:00.5Z").
std::string rfc3339(std::chrono::system_clock::time_point time);

//! Whether a Host header names this server on a loopback name or address.
bool is_allowed_host(std::string_view host, std::uint16_t port);
//! Whether an Origin is one of the program's own: the desktop window's scheme, this server on
//! loopback, or a LAN side server (TESVANI_SIDE_SERVE_BASE_URL).
bool is_allowed_origin(std::string_view origin, std::uint16_t port);

//! The root router: /_ping, /login, /logout, /api (behind the token check) and /ws.
Router root_router();

class App {
public:
    //! `db` must outlive the app; null leaves requests without the database extension.
    App(Router router, std::uint16_t port, const DatabaseConnectionExt* db);

    //! Runs the layers and the route. Never throws; may block (run it on the handler pool).
    Reply handle(Request& request) const;
    //! Writes the request log line of a reply the session made itself (413, 400).
    void log_rejected(const Request& request, int status, std::chrono::nanoseconds elapsed) const;

    std::uint16_t port() const { return port_; }

private:
    Reply route(Request& request) const;
    Reply cors(Request& request) const;

    Router router_;
    std::uint16_t port_;
    const DatabaseConnectionExt* db_;
};

}  // namespace tesvani::server
