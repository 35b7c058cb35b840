#pragma once

#include "utils/blocking_queue.h"

#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

namespace tesvani::utils {

//! One thread that consumes a queue. The queue exists from construction, so items pushed before
//! the thread starts wait for it; once stopped, pushes are refused.
template <typename T>
class QueueThread {
public:
    QueueThread() = default;
    ~QueueThread() { stop(); }
    QueueThread(const QueueThread&) = delete;
    QueueThread& operator=(const QueueThread&) = delete;

    //! Starts `body` (which pops with `pop`) unless the thread runs or was stopped.
    void start(std::function<void(std::stop_token)> body) {
        std::lock_guard hold(mutex_);
        if (thread_ || stopped_) return;
        thread_.emplace(std::move(body));
    }

    //! Refuses further items, stops the thread and joins it.
    void stop() {
        std::optional<std::jthread> thread;
        {
            std::lock_guard hold(mutex_);
            stopped_ = true;
            thread.swap(thread_);
        }
        items_.close();
        thread.reset();
    }

    //! False (item dropped) once stopped.
    bool push(T item) { return items_.push(std::move(item)); }

    //! Drops the items the thread has not taken; returns how many.
    std::size_t drop_waiting() { return items_.clear(); }

    //! Whether the thread was started and not stopped, so that an item pushed now is taken.
    bool running() {
        std::lock_guard hold(mutex_);
        return thread_.has_value() && !stopped_;
    }

    //! The next item; none once stopped and drained, or when `stop` is requested.
    std::optional<T> pop(std::stop_token stop) { return items_.pop(stop); }

private:
    // guards thread_ and stopped_
    std::mutex mutex_;
    std::optional<std::jthread> thread_;
    bool stopped_ = false;
    BlockingQueue<T> items_;
};

}  // namespace tesvani::utils
