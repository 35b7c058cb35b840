/*
 * Holds the threads of short jobs so that they can be stopped and joined at quit. `spawn` wraps
 * the body, catching what it throws and raising a flag at its end; the next `spawn` drops the
 * flagged entries. `join_all` closes the set for good, then joins what it held.
 */
#include "image_task/threads.h"

#include "utils/log.h"

#include <algorithm>
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace tesvani::image_task::threads {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::image_task";

struct Held {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
};

class ThreadSet {
public:
    bool spawn(std::function<void(std::stop_token)> body) {
        std::lock_guard hold(mutex_);
        if (quitting_) return false;
        reap();
        auto done = std::make_shared<std::atomic<bool>>(false);
        held_.push_back(Held{std::jthread([body = std::move(body), done](std::stop_token stop) {
                                 try {
                                     body(stop);
                                 } catch (const std::exception& e) {
                                     utils::log::error(LOG_TARGET, "indexing thread failed: {}", e.what());
                                 } catch (...) {
                                     utils::log::error(LOG_TARGET, "indexing thread failed");
                                 }
                                 // Set last, so `reap`, which joins under the mutex through the
                                 // jthread's destructor, waits only for the thread's exit.
                                 done->store(true);
                             }),
                             done});
        return true;
    }

    void join_all() {
        std::list<Held> taken;
        {
            std::lock_guard hold(mutex_);
            quitting_ = true;
            // The list is taken out so the joins run without the mutex: a thread that calls
            // `spawn` or `quitting` while it ends would otherwise block on it for good.
            taken.swap(held_);
        }
        // All are asked to stop before the first join, so they wind down side by side.
        for (auto& h : taken) h.thread.request_stop();
        // A thread may spawn another while it ends (the pool-close and post-index threads of a
        // completed pass): those are refused, so one sweep is enough.
        taken.clear();
    }

    bool quitting() const {
        std::lock_guard hold(mutex_);
        return quitting_;
    }

    bool at_rest() const {
        std::lock_guard hold(mutex_);
        // An empty set counts as at rest.
        return std::all_of(held_.begin(), held_.end(), [](const Held& h) { return h.done->load(); });
    }

private:
    void reap() {
        held_.remove_if([](Held& h) { return h.done->load(); });
    }

    // guards held_ and quitting_
    mutable std::mutex mutex_;
    std::list<Held> held_;
    bool quitting_ = false;
};

ThreadSet& THREADS() {
    static ThreadSet set;
    return set;
}

}  // namespace

bool spawn(std::function<void(std::stop_token)> body) { return THREADS().spawn(std::move(body)); }

void join_all() { THREADS().join_all(); }

bool is_quitting() { return THREADS().quitting(); }

bool at_rest() { return THREADS().at_rest(); }

}  // namespace tesvani::image_task::threads
