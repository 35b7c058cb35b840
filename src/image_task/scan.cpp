#include "image_task/scan.h"

#include "image_task/scaner.h"
#include "image_task/threads.h"
#include "image_task/tracker.h"
#include "utils/log.h"

namespace tesvani::image_task {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::image_task";

}  // namespace

void scan(bool all) {
    if (!tracker::try_take()) return;
    utils::log::info(LOG_TARGET, "start scan image");
    if (!threads::spawn([all](std::stop_token) { scaner::run(all); })) {
        // Quitting: the pass would be cut anyway; the next start resumes it.
        utils::log::warn(LOG_TARGET, "pass not started: the program is quitting");
    }
}

}  // namespace tesvani::image_task
