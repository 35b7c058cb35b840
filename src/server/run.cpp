#include "server/server.h"

#include "server/auth/revoked.h"
#include "server/auth/settings.h"
#include "server/database_ext.h"
#include "server/init.h"
#include "utils/dir.h"
#include "utils/env.h"
#include "utils/env_switch.h"
#include "utils/instance_lock.h"
#include "utils/log.h"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>

namespace tesvani::server {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::server";

}  // namespace

std::uint16_t parse_port(const std::optional<std::string>& value) {
    if (!value) return DEFAULT_PORT;
    std::string_view text = *value;
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return DEFAULT_PORT;
    unsigned long port = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return DEFAULT_PORT;
        port = port * 10 + static_cast<unsigned long>(c - '0');
        if (port > 65535) return DEFAULT_PORT;
    }
    return static_cast<std::uint16_t>(port);
}

bool env_flag(std::string_view name) { return utils::env::is_on(name); }

utils::Result<void> run(std::stop_token stop) { return run(stop, init::default_hooks()); }

utils::Result<void> run(std::stop_token stop, const init::Hooks& hooks) {
    // Every token signed with an empty secret would be refused: login would answer 200 and
    // never let anyone in; a blank one is as good as none against forged tokens.
    if (auto secret = utils::env::get(auth::settings::TOKEN_SECRET_VARIABLE);
        secret && std::all_of(secret->begin(), secret->end(), [](unsigned char c) { return std::isspace(c) != 0; })) {
        return utils::Error(fmt::format("{} is set but empty or blank: unset it, or give it a value",
                                        auth::settings::TOKEN_SECRET_VARIABLE));
    }
    auto started = init::open_database();
    if (!started) return std::move(started).error();
    auth::revoked::tokens().keep_in(utils::dir::data() / auth::revoked::FILE_NAME);
    // Declared before the server so that it is stopped first and the tasks are waited for last.
    init::BackgroundTasks tasks;

    ServerOptions options;
    options.port = parse_port(utils::env::get("TESVANI_SERVER_PORT"));
    options.db = started->get();
    auto server = Server::start(options);
    if (!server) return std::move(server).error();
    // Written once the port is bound, so that readers never find a port that is still searched,
    // and before the start-up hook, so that no background thread reads an unset address.
    utils::env::set("TESVANI_SERVER_ADDRESS", fmt::format("127.0.0.1:{}", (*server)->port()));
    // A second launch on this library names the address where this one is found.
    utils::instance_lock::note_address(fmt::format("http://127.0.0.1:{}/", (*server)->port()));
    tasks = on_init(hooks);
    utils::log::info(LOG_TARGET, "server start!");
    // A browser on this machine opens the whole interface here.
    utils::log::info(LOG_TARGET, "the interface: http://127.0.0.1:{}/", (*server)->port());

    std::mutex mutex;
    std::condition_variable_any stopped;
    std::unique_lock lock(mutex);
    stopped.wait(lock, stop, [] { return false; });
    (*server)->stop();
    return utils::ok();
}

}  // namespace tesvani::server
