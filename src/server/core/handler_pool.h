#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tesvani::server::core {

//! The threads that run blocking handlers. A job goes to the thread that went idle last, so
//! the few threads a steady load needs stay warm (their caches, their allocator arenas) and
//! the others sleep. Each connection has at most one job here, so the connection cap bounds
//! the queue: posting never blocks, which keeps the I/O threads free. Any thread may post.
class HandlerPool {
public:
    explicit HandlerPool(std::size_t threads);
    HandlerPool(const HandlerPool&) = delete;
    HandlerPool& operator=(const HandlerPool&) = delete;
    //! Joins.
    ~HandlerPool();

    //! Runs `job()` on one of the threads; a job may post further jobs.
    template <typename F>
    void post(F&& job) {
        push(std::make_unique<Task<std::decay_t<F>>>(std::forward<F>(job)));
    }

    //! Runs every job posted so far, and those they post, to its end, then ends the threads.
    void join();

private:
    struct Job {
        virtual ~Job() = default;
        virtual void run() = 0;
    };
    template <typename F>
    struct Task final : Job {
        explicit Task(F f) : f_(std::move(f)) {}
        void run() override { f_(); }
        F f_;
    };
    struct Worker {
        std::condition_variable wake;
        // The job handed straight to this worker while it was idle; guarded by mutex_.
        std::unique_ptr<Job> job;
    };

    void push(std::unique_ptr<Job> job);
    void serve(Worker& self);

    // Guards queue_, idle_, every worker's `job` and stopping_.
    std::mutex mutex_;
    // Jobs posted while every worker was busy, oldest first.
    std::deque<std::unique_ptr<Job>> queue_;
    // The idle workers; the last one went idle last.
    std::vector<Worker*> idle_;
    bool stopping_ = false;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<std::jthread> threads_;
};

}  // namespace tesvani::server::core
