#include "entry/run.h"

#include "image_ops/init.h"
#include "server/error.h"
#include "server/server.h"
#include "utils/log.h"

#include <fmt/core.h>

#include <csignal>
#include <cstdio>
#include <thread>

namespace tesvani::entry {
namespace {
constexpr std::string_view LOG_TARGET = "tesvani_lib::entry";
}

int run(int /*argc*/, char** /*argv*/) {
    // Idle until asked to stop; the servers and the window attach here as they land.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // The image libraries set up their process-wide state once, before any thread uses them.
    if (auto ready = image_ops::init(); !ready) {
        utils::log::error(LOG_TARGET, "{}", ready.error().describe());
        return 1;
    }
    utils::log::info(LOG_TARGET, "tesvani started");

    // The local server; when its start-up fails the rest of the program goes on without it.
    std::jthread http_server([](std::stop_token stop) {
        auto served = server::run(stop);
        if (!served) fmt::print(stderr, "{}\n", server::error::report(served.error()));
    });

    int received = 0;
    sigwait(&signals, &received);
    utils::log::info(LOG_TARGET, "tesvani stopping (signal {})", received);
    return 0;
}

}  // namespace tesvani::entry
