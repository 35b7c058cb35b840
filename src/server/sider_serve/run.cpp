#include "server/sider_serve/run.h"

#include "config/config.h"
#include "database/database.h"
#include "database/items/kv.h"
#include "server/sider_serve/net.h"
#include "utils/env.h"
#include "utils/log.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace tesvani::server::sider_serve {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::server::sider_serve";

// Read from the stored settings themselves: the start-up task may not have loaded them yet. A
// setting that cannot be read keeps the albums off public addresses.
net::Reach configured_reach() {
    auto stored = database::items::kv::find("config");
    if (!stored) {
        utils::log::warn(LOG_TARGET, "serving private addresses only: {}", stored.error().describe());
        return net::Reach::Private;
    }
    if (!*stored) return net::Reach::Private;
    auto config = config::Config::from_json(**stored);
    if (!config) {
        utils::log::warn(LOG_TARGET, "serving private addresses only: {}", config.error().describe());
        return net::Reach::Private;
    }
    return config->share_on_public_addresses.value_or(false) ? net::Reach::Public : net::Reach::Private;
}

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
    return launch(net::get_net(configured_reach()), serve::PORT, *url);
}

}  // namespace tesvani::server::sider_serve
