#include "server/sider_serve/run.h"

#include "database/database.h"
#include "server/sider_serve/net.h"
#include "utils/env.h"
#include "utils/log.h"

#include <fmt/core.h>

namespace tesvani::server::sider_serve {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::server::sider_serve";

}  // namespace

SideServers launch(const std::vector<std::string>& addresses, std::uint16_t port,
                   const std::string& database_url) {
    SideServers out;
    for (const auto& address : addresses) {
        auto server = serve::serve(address, port, database_url);
        if (!server) {
            // Only bound servers are published: a URL nobody answers would be handed to users.
            utils::log::warn(LOG_TARGET, "side server on {} did not start: {}", address,
                              server.error().describe());
            continue;
        }
        out.urls.push_back(fmt::format("http://{}:{}", address, (*server)->port()));
        out.servers.push_back(std::move(*server));
    }
    std::string joined;
    for (const auto& url : out.urls) joined += (joined.empty() ? "" : ";") + url;
    utils::env::set("TESVANI_SIDE_SERVE_BASE_URL", joined);
    return out;
}

SideServers run() {
    auto url = database::get_database_url(false);
    if (!url) {
        utils::log::warn(LOG_TARGET, "no side servers: {}", url.error().describe());
        utils::env::set("TESVANI_SIDE_SERVE_BASE_URL", "");
        return {};
    }
    return launch(net::get_net(), serve::PORT, *url);
}

}  // namespace tesvani::server::sider_serve
