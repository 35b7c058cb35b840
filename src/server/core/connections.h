#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace tesvani::server::core {

//! The open HTTP connections of one server, so that the listener can keep their number under a
//! cap and free descriptors when the process runs out: it closes the connections that have
//! waited longest for a request (idle keep-alive ones and slow request heads), never one whose
//! request is being served. Any thread.
class Connections {
public:
    using Id = std::uint64_t;

    explicit Connections(std::size_t capacity) : capacity_(capacity) {}

    //! The most connections kept open at once.
    std::size_t capacity() const { return capacity_; }
    //! Registers a new connection; it counts, and waits for its request head, from now on.
    Id add();
    //! Sets how to close the connection: called from any thread, it must post the close to the
    //! connection's own executor. False when the connection was chosen for closing before its
    //! session started: the session then ends at once.
    [[nodiscard]] bool bind(Id id, std::function<void()> close);
    //! Marks the connection as waiting for a request head (or not).
    void set_waiting(Id id, bool waiting);
    //! Forgets the connection (closed, or handed to the websocket hub).
    void remove(Id id);
    //! The number of registered connections.
    std::size_t size() const;
    //! Closes up to `count` of the connections that have waited longest; returns how many.
    std::size_t evict_waiting(std::size_t count);

private:
    struct Slot {
        std::function<void()> close;
        bool waiting = true;
        // Chosen for closing before `bind`.
        bool evicted = false;
        std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
    };

    const std::size_t capacity_;
    // Guards slots_ and next_; held only to copy in or out, never while closing.
    mutable std::mutex mutex_;
    std::map<Id, Slot> slots_;
    Id next_ = 0;
};

}  // namespace tesvani::server::core
