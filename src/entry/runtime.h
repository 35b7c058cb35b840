#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace tesvani::entry {

//! The application runtime: an io_context run by a pool of threads (servers, timers, tasks),
//! plus a separate pool for blocking work so that I/O threads never block.
class Runtime {
public:
    //! Starts `threads` I/O threads (0: one per processor the program may run on) and the
    //! blocking pool (as many, at least 4).
    explicit Runtime(unsigned threads = 0);
    //! Stops both pools and joins their threads; unfinished work is dropped.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    //! The I/O context; handlers on it must not block.
    boost::asio::io_context& io();
    //! The threads running `io()`.
    std::size_t io_threads() const;
    //! The threads of the blocking pool.
    std::size_t blocking_threads() const;
    //! Runs `work` on the blocking pool. Any thread.
    void spawn_blocking(std::function<void()> work);
    //! Stops accepting and running work; threads are joined by the destructor.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tesvani::entry
