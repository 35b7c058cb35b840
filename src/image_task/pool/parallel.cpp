/*
 * `send` raises a process-wide atomic flag, then takes the status counter down once per image on
 * the calling thread; `direct_cache` sets, clears and reads that same flag.
 */
#include "image_task/pool/parallel.h"

#include "image_task/status.h"

#include <atomic>

namespace tesvani::image_task::pool::parallel {
namespace {

std::atomic<bool>& RUNNING() {
    static std::atomic<bool> running{false};
    return running;
}

}  // namespace

utils::Result<void> send(std::vector<FileImage> batch) {
    direct_cache::run();
    for (std::size_t i = 0; i < batch.size(); ++i) status::take_counter();
    return utils::ok();
}

namespace direct_cache {
void run() { RUNNING().store(true); }
void stop() { RUNNING().store(false); }
bool is_running() { return RUNNING().load(); }
}  // namespace direct_cache

}  // namespace tesvani::image_task::pool::parallel
