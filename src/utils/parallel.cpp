#include "utils/parallel.h"

#include "utils/cpus.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tesvani::utils::parallel {
namespace {

// One loop handed to the pool. Threads claim chunks through `next`; the last one to finish a
// chunk wakes the caller.
struct Job {
    const std::function<void(std::size_t, std::size_t)>* body = nullptr;
    std::size_t n = 0;
    std::size_t chunk = 1;
    std::size_t chunks = 0;
    // Pool workers that may join the caller, and those that did; written under the pool's lock.
    std::size_t helpers = 0;
    std::size_t joined = 0;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> finished{0};
    // Guards nothing but the wake-up of the caller on `done`.
    std::mutex mutex;
    std::condition_variable done;

    // Runs chunks until none is left.
    void work() {
        while (true) {
            const std::size_t index = next.fetch_add(1);
            if (index >= chunks) return;
            const std::size_t begin = index * chunk;
            (*body)(begin, std::min(n, begin + chunk));
            if (finished.fetch_add(1) + 1 == chunks) {
                std::lock_guard lock(mutex);
                done.notify_all();
            }
        }
    }
    bool is_claimed() const { return next.load() >= chunks; }
};

thread_local bool INSIDE_CHUNK = false;

// Sized by the processors the caller may use, read at each loop (`taskset`, a cgroup's cpuset
// narrowed or widened at run time): it grows to match and a loop takes no more threads than that.
class Pool {
public:
    Pool() = default;
    ~Pool() = default;
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // The threads a loop started now works on, with the workers for them started.
    std::size_t threads() {
        const std::size_t allowed = allowed_cpus();
        std::lock_guard lock(mutex_);
        while (workers_.size() + 1 < allowed) {
            workers_.emplace_back([this](std::stop_token stop) { run(stop); });
        }
        return allowed;
    }

    void run_job(const std::shared_ptr<Job>& job) {
        if (job->helpers > 0) {
            {
                std::lock_guard lock(mutex_);
                jobs_.push_back(job);
            }
            wake_.notify_all();
        }
        INSIDE_CHUNK = true;
        job->work();
        INSIDE_CHUNK = false;
        std::unique_lock lock(job->mutex);
        job->done.wait(lock, [&] { return job->finished.load() == job->chunks; });
    }

private:
    void run(std::stop_token stop) {
        INSIDE_CHUNK = true;
        while (true) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock lock(mutex_);
                const bool has_job = wake_.wait(lock, stop, [&] {
                    drop_claimed();
                    return !jobs_.empty();
                });
                if (!has_job) return;
                job = jobs_.front();
                if (++job->joined >= job->helpers) jobs_.pop_front();
            }
            job->work();
        }
    }

    // Jobs whose chunks are all claimed need no more workers. Caller holds `mutex_`.
    void drop_claimed() {
        while (!jobs_.empty() && jobs_.front()->is_claimed()) jobs_.pop_front();
    }

    // Guards `jobs_`, `workers_` and the `joined` count of each queued job.
    std::mutex mutex_;
    std::deque<std::shared_ptr<Job>> jobs_;
    std::condition_variable_any wake_;
    std::vector<std::jthread> workers_;
};

Pool& POOL() {
    static Pool pool;
    return pool;
}

}  // namespace

std::size_t thread_count() { return POOL().threads(); }

void for_each_chunk(std::size_t n, std::size_t chunk,
                    const std::function<void(std::size_t begin, std::size_t end)>& body) {
    if (n == 0) return;
    if (INSIDE_CHUNK) {
        body(0, n);
        return;
    }
    Pool& pool = POOL();
    const std::size_t threads = pool.threads();
    if (chunk == 0) chunk = std::max<std::size_t>(1, n / (4 * threads));
    auto job = std::make_shared<Job>();
    job->body = &body;
    job->n = n;
    job->chunk = chunk;
    job->chunks = (n + chunk - 1) / chunk;
    job->helpers = std::min(threads, job->chunks) - 1;
    if (job->chunks == 1) {
        INSIDE_CHUNK = true;
        body(0, n);
        INSIDE_CHUNK = false;
        return;
    }
    pool.run_job(job);
}

}  // namespace tesvani::utils::parallel
