/*
 * Builds one side server out of two read-only database connections and a started `Server`, and
 * ties their lifetimes together in a `SideServer`. `serve` hands `router` and the asset handler
 * over as options, so the handler takes what the routes leave. A failure at any step returns
 * early, and the locals release whatever was already opened.
 */
#include "server/sider_serve/serve.h"

#include "database/database.h"
#include "server/app.h"
#include "server/route/public/entry.h"
#include "server/sider_serve/assets.h"
#include "utils/log.h"

#include <fmt/core.h>

namespace tesvani::server::sider_serve::serve {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::server::sider_serve::serve";

}  // namespace

SideServer::~SideServer() {
    if (server_) server_->stop();
}

Router router() {
    Router root;
    root.on(Method::Get, "/_ping", ping, RouteOptions{.blocking = false, .spool_folder = {}});
    root.nest("/endpoint", route::public_::entry());
    return root;
}

utils::Result<std::unique_ptr<SideServer>> serve(const std::string& address, std::uint16_t port,
                                                 const std::string& database_url) {
    auto first = database::Connection::open(database::read_only_options(database_url));
    if (!first) return std::move(first).error().context("open the read-only pool");
    auto second = database::Connection::open(database::read_only_options(database_url));
    if (!second) return std::move(second).error().context("open the read-only pool");
    auto db = std::make_unique<DatabaseConnectionExt>(DatabaseConnectionExt{*first, *second});

    ServerOptions options;
    options.address = address;
    options.port = port;
    // A taken port is an error here, not a reason to move to another one.
    options.next_free_port = false;
    // A raw pointer: moving `db` into the `SideServer` below leaves the object at the same
    // address, so it stays valid.
    options.db = db.get();
    options.io_threads = 2;
    options.handler_threads = 8;
    options.router = router;
    options.fallback = assets::static_handler;
    auto server = Server::start(options);
    if (!server) return std::move(server).error();
    utils::log::info(LOG_TARGET, "server start!");
    return std::make_unique<SideServer>(std::move(db), std::move(*server));
}

}  // namespace tesvani::server::sider_serve::serve
