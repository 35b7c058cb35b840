#pragma once

#include "server/router.h"
#include "utils/error.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

// The local HTTP and websocket server on 127.0.0.1, and the same core serving other routers on
// other addresses (the LAN side servers).
namespace tesvani::server {

struct DatabaseConnectionExt;

constexpr std::uint16_t DEFAULT_PORT = 10240;

struct ServerOptions {
    //! The IPv4 address to bind. Requests must name it (or, on loopback, a loopback name) in
    //! their Host header.
    std::string address = "127.0.0.1";
    //! The preferred port; 0 lets the system choose.
    std::uint16_t port = DEFAULT_PORT;
    //! When the preferred port is taken, bind the next free one above it.
    bool next_free_port = true;
    //! The database extension attached to every request; must outlive the server.
    const DatabaseConnectionExt* db = nullptr;
    //! Threads running the network I/O (never blocked by handlers); 0 derives the number from
    //! the processors the program may run on.
    std::size_t io_threads = 0;
    //! Threads running route handlers; 0 derives the number from the processors the program may
    //! run on.
    std::size_t handler_threads = 0;
    //! The most HTTP connections kept open at once; at the cap a new one replaces the one that
    //! has waited longest for a request. 0 derives it from the open-file limit.
    std::size_t max_connections = 0;
    //! Builds the routes; none serves the root router of the main server.
    std::function<Router()> router;
    //! Answers every path no route has; none answers 404 "Not Found".
    Handler fallback;
};

//! A running server: bound and serving until stopped or destroyed.
class Server {
public:
    //! Binds the address and starts serving on background threads. Fails with the bind error.
    static utils::Result<std::unique_ptr<Server>> start(const ServerOptions& options);
    ~Server();

    //! The bound port.
    std::uint16_t port() const;
    //! The threads running route handlers, and those running the network I/O.
    std::size_t handler_threads() const;
    std::size_t io_threads() const;
    //! Stops accepting and serving; joins the threads. Idempotent.
    void stop();

    struct Impl;

private:
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

//! The port of a TESVANI_SERVER_PORT value: decimal digits with at most one leading "+", up to
//! 65535; anything else (or none) gives DEFAULT_PORT.
std::uint16_t parse_port(const std::optional<std::string>& value);
//! A boolean environment variable: unset, "", "0", "no" and "false" (any case) are false.
bool env_flag(std::string_view name);

//! The whole server start-up: database, start-up hook and background tasks, port, address
//! variable, listener. Blocks while serving; returns when `stop` is requested, or with the error
//! that ended start-up.
utils::Result<void> run(std::stop_token stop);

namespace init {
struct Hooks;
}
//! `run` with the given start-up hooks. The address variable is published before any hook runs
//! or background thread starts.
utils::Result<void> run(std::stop_token stop, const init::Hooks& hooks);

}  // namespace tesvani::server
