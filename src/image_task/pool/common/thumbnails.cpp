#include "image_task/pool/common/thumbnails.h"

#include "image_ops/memory_budget.h"
#include "image_task/pool/crash_guard.h"
#include "utils/cpus.h"
#include "utils/log.h"
#include "utils/thumb.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <optional>
#include <mutex>
#include <system_error>
#include <thread>

namespace tesvani::image_task::pool::common::thumbnails {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::image_task::pool::common::thumbnails";

// One stage at a time: the chunk workers may finish their rows together, and each stage already
// keeps every allowed core busy.
class Turns {
public:
    bool take(std::stop_token stop) {
        std::unique_lock hold(mutex_);
        if (!free_.wait(hold, stop, [&] { return !busy_; })) return false;
        busy_ = true;
        return true;
    }
    void give() {
        {
            std::lock_guard hold(mutex_);
            busy_ = false;
        }
        free_.notify_one();
    }

private:
    // guards busy_
    std::mutex mutex_;
    std::condition_variable_any free_;
    bool busy_ = false;
};

Turns& TURNS() {
    static Turns turns;
    return turns;
}

void make_one(const std::string& path) {
    if (crash_guard::is_refused(path)) return;
    // Found in the cache: nothing to decode, so nothing to note.
    if (auto cached = utils::thumb::is_cached(path); cached && *cached) return;
    // A decoder that ends the process here would end every restart's pass here too.
    crash_guard::begin(path, crash_guard::Step::Thumbnail);
    std::optional<image_ops::memory_budget::Share> share;
    share.emplace(image_ops::memory_budget::take(image_ops::memory_budget::estimate(path)));
    auto made = utils::thumb::thumbnail(path, utils::thumb::DEFAULT_SIZE);
    share.reset();
    crash_guard::end();
    if (!made) utils::log::debug(LOG_TARGET, "no thumbnail yet for {}: {}", path, made.error().describe());
}

}  // namespace

void make(const std::vector<std::string>& paths, std::stop_token stop) {
    if (paths.empty() || !TURNS().take(stop)) return;
    std::atomic<std::size_t> next = 0;
    auto work = [&] {
        for (std::size_t i = next++; i < paths.size() && !stop.stop_requested(); i = next++) make_one(paths[i]);
    };
    struct Given {
        ~Given() { TURNS().give(); }
    } given;
    const std::size_t threads = std::min(utils::allowed_cpus(), paths.size());
    std::vector<std::jthread> helpers;
    try {
        for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
    } catch (const std::system_error& e) {
        // Fewer threads only make the stage slower.
        utils::log::warn(LOG_TARGET, "thumbnails on {} of {} threads: {}", helpers.size() + 1, threads, e.what());
    }
    work();
}

}  // namespace tesvani::image_task::pool::common::thumbnails
