/*
 * Runs jobs on a fixed set of threads. A pushed job goes straight to an idle worker's own slot, or
 * to the queue when none is idle; one mutex guards slots, queue and idle list. Stopping lets the
 * workers finish the queued jobs before they leave.
 */
#include "server/core/handler_pool.h"

#include "utils/log.h"

#include <exception>

namespace tesvani::server::core {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::server";

}  // namespace

HandlerPool::HandlerPool(std::size_t threads) {
    workers_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>());
    threads_.reserve(threads);
    for (auto& worker : workers_) {
        threads_.emplace_back([this, &worker = *worker] { serve(worker); });
    }
}

HandlerPool::~HandlerPool() { join(); }

void HandlerPool::push(std::unique_ptr<Job> job) {
    Worker* chosen = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (idle_.empty()) {
            queue_.push_back(std::move(job));
            return;
        }
        // The worker that went idle last is taken first. Popping it under the lock keeps a second
        // push from overwriting its job.
        chosen = idle_.back();
        idle_.pop_back();
        chosen->job = std::move(job);
    }
    chosen->wake.notify_one();
}

void HandlerPool::join() {
    {
        std::lock_guard lock(mutex_);
        // Makes a repeated call harmless, such as the destructor after an explicit join().
        if (stopping_ && threads_.empty()) return;
        stopping_ = true;
    }
    for (auto& worker : workers_) worker->wake.notify_one();
    threads_.clear();  // joins
}

void HandlerPool::serve(Worker& self) {
    std::unique_lock lock(mutex_);
    while (true) {
        std::unique_ptr<Job> job;
        if (self.job) {
            job = std::move(self.job);
        } else if (!queue_.empty()) {
            job = std::move(queue_.front());
            queue_.pop_front();
        } else if (stopping_) {
            return;
        } else {
            idle_.push_back(&self);
            self.wake.wait(lock, [&] { return self.job != nullptr || stopping_; });
            // A push has already taken its worker off the list; one woken by the stop is still on
            // it and must leave before its thread ends.
            if (!self.job) std::erase(idle_, &self);
            continue;
        }
        lock.unlock();
        try {
            job->run();
        } catch (const std::exception& e) {
            utils::log::error(LOG_TARGET, "bug: a handler job threw: {}", e.what());
        } catch (...) {
            utils::log::error(LOG_TARGET, "bug: a handler job threw");
        }
        // Destroyed before the lock is taken again, so that the job's destructor does not hold up
        // the pool.
        job.reset();
        lock.lock();
    }
}

}  // namespace tesvani::server::core
