#include "entry/run.h"

#include "utils/log.h"

#include <csignal>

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
    utils::log::info(LOG_TARGET, "tesvani started");
    int received = 0;
    sigwait(&signals, &received);
    utils::log::info(LOG_TARGET, "tesvani stopping (signal {})", received);
    return 0;
}

}  // namespace tesvani::entry
