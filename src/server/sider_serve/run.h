#pragma once

#include "server/sider_serve/serve.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Launches one side server per LAN address and publishes their URLs.
namespace tesvani::server::sider_serve {

//! The running side servers; they stop when this goes.
struct SideServers {
    std::vector<std::unique_ptr<serve::SideServer>> servers;
    //! "http://<address>:<port>" of each bound server, in address order.
    std::vector<std::string> urls;
};

//! Starts a side server on each of `addresses` at `port`, then sets
//! TESVANI_SIDE_SERVE_BASE_URL to the URLs of those that bound, joined by ";" ("" for none).
//! An address that cannot be served is logged and left out.
SideServers launch(const std::vector<std::string>& addresses, std::uint16_t port,
                   const std::string& database_url);

//! `launch` on the addresses of `net::get_net` at port 10246 over the library database; public
//! addresses only when the stored settings' `share_on_public_addresses` is true.
SideServers run();

}  // namespace tesvani::server::sider_serve
