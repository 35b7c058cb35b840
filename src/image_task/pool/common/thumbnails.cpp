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

// The chunks queued whose rows are not written yet, and the thumbnails waiting for them.
struct Waiting {
    // guards chunks and paths
    std::mutex mutex;
    std::size_t chunks = 0;
    std::vector<std::string> paths;
    // A copy of `chunks` the thumbnail threads read between photos.
    std::atomic<std::size_t> chunks_seen{0};
};

Waiting& WAITING() {
    static Waiting waiting;
    return waiting;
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

// Makes the thumbnails of `paths` on every allowed core; with `yield`, stops taking photos once a
// chunk is queued and answers the photos it left.
std::vector<std::string> make_all(const std::vector<std::string>& paths, std::stop_token stop, bool yield) {
    if (paths.empty() || !TURNS().take(stop)) return {};
    std::atomic<std::size_t> next = 0;
    const auto give_way = [&] { return stop.stop_requested() || (yield && WAITING().chunks_seen.load() > 0); };
    // guards left
    std::mutex mutex;
    std::vector<std::string> left;
    auto work = [&] {
        for (std::size_t i = next++; i < paths.size(); i = next++) {
            if (give_way()) {
                std::lock_guard hold(mutex);
                left.push_back(paths[i]);
                return;
            }
            make_one(paths[i]);
        }
    };
    struct Given {
        ~Given() { TURNS().give(); }
    } given;
    const std::size_t threads = std::min(utils::allowed_cpus(), paths.size());
    {
        std::vector<std::jthread> helpers;
        try {
            for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
        } catch (const std::system_error& e) {
            // Fewer threads only make the stage slower.
            utils::log::warn(LOG_TARGET, "thumbnails on {} of {} threads: {}", helpers.size() + 1, threads, e.what());
        }
        work();
    }
    if (stop.stop_requested()) return {};
    for (std::size_t i = next.load(); i < paths.size(); ++i) left.push_back(paths[i]);
    return left;
}

}  // namespace

void make(const std::vector<std::string>& paths, std::stop_token stop) { (void)make_all(paths, stop, false); }

Pending::Pending() {
    std::lock_guard hold(WAITING().mutex);
    WAITING().chunks_seen = ++WAITING().chunks;
}

Pending::~Pending() {
    if (done_) return;
    // Left unwritten: what waited for it is taken over by the next chunk, or made by the analysis.
    std::lock_guard hold(WAITING().mutex);
    WAITING().chunks_seen = --WAITING().chunks;
}

void Pending::written(std::vector<std::string> paths, std::stop_token stop) {
    if (done_) return;
    done_ = true;
    auto& waiting = WAITING();
    std::vector<std::string> todo;
    {
        std::lock_guard hold(waiting.mutex);
        waiting.paths.insert(waiting.paths.end(), std::make_move_iterator(paths.begin()),
                             std::make_move_iterator(paths.end()));
        waiting.chunks_seen = --waiting.chunks;
        if (waiting.chunks > 0) return;
        todo.swap(waiting.paths);
    }
    while (!todo.empty()) {
        auto left = make_all(todo, stop, true);
        std::lock_guard hold(waiting.mutex);
        // A chunk queued meanwhile makes the rest once its rows are written.
        if (waiting.chunks > 0) {
            waiting.paths.insert(waiting.paths.begin(), std::make_move_iterator(left.begin()),
                                 std::make_move_iterator(left.end()));
            return;
        }
        todo.swap(left);
        todo.insert(todo.end(), std::make_move_iterator(waiting.paths.begin()),
                    std::make_move_iterator(waiting.paths.end()));
        waiting.paths.clear();
    }
}

std::shared_ptr<Pending> pending() { return std::make_shared<Pending>(); }

}  // namespace tesvani::image_task::pool::common::thumbnails
