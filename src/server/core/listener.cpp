#include "server/core/beast.h"

#include "server/app.h"
#include "server/auth/settings.h"
#include "server/server.h"
#include "utils/cpus.h"
#include "utils/local_peer.h"
#include "utils/log.h"

#include <fmt/core.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/socket.h>

namespace tesvani::server {

namespace asio = core::asio;
using core::Connections;
using core::Shared;
using core::tcp;
using core::use_tuple;

struct Server::Impl {
    Impl(Router router, std::size_t handler_threads, std::size_t max_connections,
         const DatabaseConnectionExt* db, std::string address, Handler fallback)
        : app(std::move(router), 0, db, std::move(address), std::move(fallback)),
          handler_count(handler_threads),
          handlers(handler_threads),
          connections(max_connections),
          shared{app, handlers, connections} {}

    // Destroyed in reverse: the io_context (and every session frame) goes before the app, the
    // handler pool and the connection list it refers to.
    App app;
    std::size_t handler_count;
    core::HandlerPool handlers;
    Connections connections;
    Shared shared;
    // One io_context per I/O thread: a connection lives on one of them and is never touched by
    // two threads at once, so sessions need no strands.
    std::vector<std::unique_ptr<asio::io_context>> io;
    std::unique_ptr<tcp::acceptor> acceptor;
    // The IPv6 twin of a loopback address: held so that no other user can serve a page there
    // that a browser would take for ours ("localhost" tries [::1] first).
    std::unique_ptr<tcp::acceptor> twin;
    std::vector<std::jthread> io_threads;
    bool stopped = false;
};

namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::server";
// After a failed accept the listener waits this long before it tries again, so that a
// lasting failure (no descriptors left) cannot spin it.
constexpr auto ACCEPT_BACKOFF = std::chrono::milliseconds(10);
// Connections closed per failed accept while descriptors are short.
constexpr std::size_t EVICT_BATCH = 16;
// A lasting failure is logged once in this time, not for each attempt.
constexpr auto FAILURE_LOG_INTERVAL = std::chrono::minutes(1);

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor,
                                  const std::vector<std::unique_ptr<asio::io_context>>& io,
                                  const Shared& shared) {
    std::size_t next = 0;
    std::optional<std::chrono::steady_clock::time_point> logged;
    asio::steady_timer backoff(acceptor.get_executor());
    while (acceptor.is_open()) {
        auto& context = *io[next++ % io.size()];
        auto [ec, socket] = co_await acceptor.async_accept(context, use_tuple);
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec) {
            auto now = std::chrono::steady_clock::now();
            if (!logged || now - *logged > FAILURE_LOG_INTERVAL) {
                logged = now;
                utils::log::warn(LOG_TARGET,
                                 "accept failed: {}; closing the connections that wait longest "
                                 "until it recovers",
                                 ec.message());
            }
            // Out of descriptors: connections that only wait give theirs back.
            shared.connections.evict_waiting(EVICT_BATCH);
            backoff.expires_after(ACCEPT_BACKOFF);
            co_await backoff.async_wait(use_tuple);
            continue;
        }
        if (shared.connections.size() >= shared.connections.capacity() &&
            shared.connections.evict_waiting(1) == 0) {
            // Every connection is busy with a request: this one waits for a free place by
            // being refused now rather than by holding a descriptor.
            continue;
        }
        boost::system::error_code ignored;
        // While login is off, another user's process on this machine would have the desktop
        // user's powers: only the user's own are served on loopback.
        if (!auth::settings::login_enforced() &&
            utils::local_peer::check(socket.native_handle(), "local server") ==
                utils::local_peer::Verdict::Refused) {
            socket.close(ignored);
            continue;
        }
        socket.set_option(tcp::no_delay(true), ignored);
        core::start_http_session(std::move(socket), shared, shared.connections.add());
    }
}

// A cap well inside the open-file limit: the database, logs and models need descriptors too.
std::size_t default_max_connections() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1024;
    return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur) / 4, 16, 1024);
}

// Why [::1]:`port` cannot be held, or none once `twin` listens there. A machine without IPv6
// loopback has no twin to hold: nobody can listen there either.
std::optional<boost::system::error_code> hold_twin(tcp::acceptor& twin, std::uint16_t port) {
    boost::system::error_code ec;
    twin.close(ec);
    twin.open(tcp::v6(), ec);
    if (ec) return std::nullopt;
    twin.set_option(asio::ip::v6_only(true), ec);
    twin.set_option(asio::socket_base::reuse_address(true), ec);
    twin.bind(tcp::endpoint(asio::ip::address_v6::loopback(), port), ec);
    if (ec == boost::system::errc::address_not_available ||
        ec == boost::system::errc::address_family_not_supported) {
        twin.close(ec);
        return std::nullopt;
    }
    if (!ec) twin.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        boost::system::error_code ignored;
        twin.close(ignored);
        return ec;
    }
    return std::nullopt;
}

utils::Result<std::uint16_t> bind(tcp::acceptor& acceptor, tcp::acceptor* twin,
                                  const std::string& host, std::uint16_t port, bool next_free) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address_v4(host, ec);
    if (ec) return utils::Error(fmt::format("无效地址：{}:{}", host, port));
    // A port the system chooses may have its twin taken: a few other choices are tried.
    unsigned system_choices = 16;
    unsigned candidate = port;
    while (candidate <= 65535) {
        acceptor.close(ec);
        acceptor.open(tcp::v4(), ec);
        if (ec) return utils::Error(ec.message());
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        acceptor.bind(tcp::endpoint(address, static_cast<std::uint16_t>(candidate)), ec);
        if (!ec) {
            acceptor.listen(asio::socket_base::max_listen_connections, ec);
            if (ec) return utils::Error(ec.message());
            const auto bound = acceptor.local_endpoint().port();
            if (twin == nullptr) return bound;
            auto taken = hold_twin(*twin, bound);
            if (!taken) return bound;
            acceptor.close(ec);
            if (*taken != asio::error::address_in_use) {
                return utils::Error(fmt::format("[::1]:{}: {}", bound, taken->message()));
            }
            auto holder = fmt::format("[::1]:{} is held by another program", bound);
            if (auto uid = utils::local_peer::listener_uid(AF_INET6, bound)) {
                holder += fmt::format(" (uid {})", *uid);
            }
            if (port == 0 && system_choices-- > 0) continue;
            if (port == 0 || !next_free) {
                return utils::Error(holder + ": a browser opening localhost would reach it");
            }
            utils::log::warn(LOG_TARGET, "{}: trying the next port", holder);
            ++candidate;
            continue;
        }
        if (ec != asio::error::address_in_use || !next_free || port == 0) break;
        ++candidate;
    }
    return utils::Error(ec.message());
}

}  // namespace

utils::Result<std::unique_ptr<Server>> Server::start(const ServerOptions& options) {
    auto handler_threads = options.handler_threads;
    if (handler_threads == 0) {
        // Handlers block on the database, files and Argon2: give them more threads than cores.
        handler_threads = std::clamp<std::size_t>(2 * utils::allowed_cpus(), 8, 64);
    }
    auto max_connections =
        options.max_connections != 0 ? options.max_connections : default_max_connections();
    auto impl = std::make_unique<Impl>(options.router ? options.router() : root_router(),
                                       handler_threads, max_connections, options.db,
                                       options.address, options.fallback);
    auto io_threads = options.io_threads;
    if (io_threads == 0) {
        // Handlers that never block answer on these threads; a few keep the local interface
        // responsive without taking the cores the analysis needs.
        io_threads = std::clamp<std::size_t>(utils::allowed_cpus() / 2, 2, 4);
    }
    for (std::size_t i = 0; i < io_threads; ++i) {
        impl->io.push_back(std::make_unique<asio::io_context>(1));
    }
    impl->acceptor = std::make_unique<tcp::acceptor>(*impl->io.front());
    if (options.address == "127.0.0.1") impl->twin = std::make_unique<tcp::acceptor>(*impl->io.front());
    auto port = bind(*impl->acceptor, impl->twin.get(), options.address, options.port,
                     options.next_free_port);
    if (!port) {
        return std::move(port).error().context(
            fmt::format("bind {}:{}", options.address, options.port));
    }
    impl->app.set_port(*port);
    asio::co_spawn(*impl->io.front(), accept_loop(*impl->acceptor, impl->io, impl->shared),
                   asio::detached);
    if (impl->twin && impl->twin->is_open()) {
        asio::co_spawn(*impl->io.front(), accept_loop(*impl->twin, impl->io, impl->shared),
                       asio::detached);
    }
    for (auto& context : impl->io) {
        impl->io_threads.emplace_back([context = context.get()] {
            auto guard = asio::make_work_guard(*context);
            context->run();
        });
    }
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { stop(); }

std::uint16_t Server::port() const { return impl_->app.port(); }

std::size_t Server::handler_threads() const { return impl_->handler_count; }

std::size_t Server::io_threads() const { return impl_->io.size(); }

void Server::stop() {
    if (impl_->stopped) return;
    impl_->stopped = true;
    asio::post(*impl_->io.front(), [acceptor = impl_->acceptor.get(), twin = impl_->twin.get()] {
        boost::system::error_code ignored;
        acceptor->close(ignored);
        if (twin) twin->close(ignored);
    });
    for (auto& context : impl_->io) context->stop();
    impl_->io_threads.clear();  // joins
    // Handlers still running refer to requests held by session frames: let them finish before
    // the io_context destroys those frames.
    impl_->handlers.join();
}

}  // namespace tesvani::server
