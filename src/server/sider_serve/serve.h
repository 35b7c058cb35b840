#pragma once

#include "server/database_ext.h"
#include "server/server.h"
#include "utils/error.h"

#include <cstdint>
#include <memory>
#include <string>

// One LAN side server: /_ping, the public /endpoint routes and the embedded web interface, on
// read-only database pools.
namespace tesvani::server::sider_serve::serve {

//! The side servers' fixed port.
constexpr std::uint16_t PORT = 10246;

//! A running side server; stops when destroyed.
class SideServer {
public:
    SideServer(std::unique_ptr<DatabaseConnectionExt> db, std::unique_ptr<Server> server)
        : db_(std::move(db)), server_(std::move(server)) {}
    ~SideServer();
    SideServer(const SideServer&) = delete;
    SideServer& operator=(const SideServer&) = delete;

    std::uint16_t port() const { return server_->port(); }

private:
    // Declared first so that it outlives the server that refers to it.
    std::unique_ptr<DatabaseConnectionExt> db_;
    std::unique_ptr<Server> server_;
};

//! The routes of a side server (without the asset fallback).
Router router();

//! Opens two read-only pools on `database_url` and serves on `address`:`port` (0 lets the
//! system choose). Fails when a pool cannot be opened or the address cannot be bound.
utils::Result<std::unique_ptr<SideServer>> serve(const std::string& address, std::uint16_t port,
                                                 const std::string& database_url);

}  // namespace tesvani::server::sider_serve::serve
