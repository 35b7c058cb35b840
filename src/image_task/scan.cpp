#include "image_task/scan.h"

#include "image_task/pool/common/preprocessing.h"
#include "image_task/scaner.h"
#include "image_task/status.h"
#include "image_task/threads.h"
#include "image_task/tracker.h"
#include "utils/log.h"

#include <atomic>
#include <chrono>

namespace tesvani::image_task {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::image_task";
constexpr std::chrono::milliseconds POLL{200};

// Set while a full pass waits for the running one to end.
std::atomic<bool>& FOLLOW_UP() {
    static std::atomic<bool> waiting{false};
    return waiting;
}

// A folder list is queued or its pass is open or ending.
bool pass_running() {
    return !pool::common::preprocessing::wait_quiet(std::chrono::milliseconds(0)) || !status::is_idle();
}

void start_full_pass() {
    tracker::reset_tracker(true);
    scan(true);
}

}  // namespace

void scan(bool all) {
    if (!tracker::try_take()) return;
    utils::log::info(LOG_TARGET, "start scan image");
    if (!threads::spawn([all](std::stop_token) { scaner::run(all); })) {
        // Quitting: the pass would be cut anyway; the next start resumes it.
        utils::log::warn(LOG_TARGET, "pass not started: the program is quitting");
    }
}

void request_full_pass() {
    if (!pass_running()) {
        start_full_pass();
        return;
    }
    // Clearing the tracker now would let a second pass start beside this one.
    if (FOLLOW_UP().exchange(true)) return;
    const bool waiting = threads::spawn([](std::stop_token stop) {
        while (!stop.stop_requested()) {
            if (pool::common::preprocessing::wait_quiet(POLL) && status::wait_idle(stop, POLL) && !pass_running()) {
                break;
            }
        }
        FOLLOW_UP() = false;
        if (!stop.stop_requested()) start_full_pass();
    });
    if (!waiting) {
        FOLLOW_UP() = false;
        utils::log::warn(LOG_TARGET, "follow-up pass not started: the program is quitting");
    }
}

}  // namespace tesvani::image_task
