#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace tesvani::utils {

//! An unbounded queue that consumers wait on. Closing it lets consumers drain what is left,
//! then `pop` answers none. Safe from any thread.
template <typename T>
class BlockingQueue {
public:
    //! Appends an item; false (item dropped) once the queue is closed.
    bool push(T item) {
        {
            std::lock_guard hold(mutex_);
            if (closed_) return false;
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
        return true;
    }

    //! Waits for the next item; none when the queue is closed and empty or `stop` is requested.
    std::optional<T> pop(std::stop_token stop = {}) {
        std::unique_lock hold(mutex_);
        ready_.wait(hold, stop, [&] { return closed_ || !items_.empty(); });
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    //! Refuses further items and wakes every waiting consumer.
    void close() {
        {
            std::lock_guard hold(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

    //! Removes the items no consumer has taken; returns how many.
    std::size_t clear() {
        std::lock_guard hold(mutex_);
        const auto dropped = items_.size();
        items_.clear();
        return dropped;
    }

    std::size_t size() const {
        std::lock_guard hold(mutex_);
        return items_.size();
    }

private:
    // guards items_ and closed_
    mutable std::mutex mutex_;
    std::condition_variable_any ready_;
    std::deque<T> items_;
    bool closed_ = false;
};

}  // namespace tesvani::utils
