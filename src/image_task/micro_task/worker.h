#pragma once

#include "utils/error.h"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

// The shared design of the on-demand micro tasks: a sorted, duplicate-free queue with a running
// total, a worker thread running one or three task loops that pull from it, and progress
// reported as "common" events. The worker owns its threads: quitting, or its end, joins them.
namespace tesvani::image_task::micro_task::worker {

//! The queue of one micro task and the count of items handed over since it last ran dry.
template <typename Item>
struct WorkerRecord {
    std::vector<Item> queue;
    std::size_t total = 0;

    //! Counts the items (duplicates too) and merges them into the queue.
    void update(const std::vector<Item>& items) {
        total += items.size();
        queue.insert(queue.end(), items.begin(), items.end());
        std::sort(queue.begin(), queue.end());
        queue.erase(std::unique(queue.begin(), queue.end()), queue.end());
    }
};

//! What one step of a task did.
enum class Step { Next, Stop };

//! The status of a progress event: a worker starts, a step, a task or the worker is done.
enum class Status : std::int32_t { Started = 0, Progress = 1, Done = 2 };

//! Publishes {name, status, progress [remaining, total]} as the event "common".
void send_event(const std::string& name, Status status, std::size_t remaining, std::size_t total);

//! Task count of a start: 3 from 9 items (duplicates counted), else 1.
inline std::size_t task_count(std::size_t items) { return items >= 9 ? 3 : 1; }

//! One micro task's process-wide state.
template <typename Item>
class Worker {
public:
    explicit Worker(std::string name) : name_(std::move(name)) {}
    ~Worker() { quit(); }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    const std::string& name() const { return name_; }

    //! Whether a worker runs: the queue holds an item.
    bool running() const {
        std::shared_lock lock(lock_);
        return !record_.queue.empty();
    }

    void update(const std::vector<Item>& items) {
        std::unique_lock lock(lock_);
        record_.update(items);
    }

    //! Takes the greatest item and reports [remaining, total] while still holding the lock, so
    //! that progress leaves in the order of the takes. An empty take resets the total and ends
    //! the running state: a later submit starts a new thread.
    std::optional<Item> take() {
        std::unique_lock lock(lock_);
        std::optional<Item> item;
        if (!record_.queue.empty()) {
            item = std::move(record_.queue.back());
            record_.queue.pop_back();
        }
        send_event(name_, Status::Progress, record_.queue.size(), record_.total);
        if (!item) {
            record_.total = 0;
            started_ = false;
        }
        return item;
    }

    //! Starts a thread that runs `body` (which runs `tasks` loops); false when none can start.
    //! Must not run `body` on the calling thread (the caller holds the worker's lock). A thread
    //! started this way belongs to whoever set the spawner, who must join it.
    using Spawner = std::function<bool(std::size_t tasks, std::function<void()> body)>;

    //! Whether a submitted worker has not yet found the queue empty.
    bool is_started() const {
        std::shared_lock lock(lock_);
        return started_;
    }

    //! Replaces how threads are started (tests count or refuse starts); none restores the default.
    void set_spawner(Spawner spawner) {
        std::unique_lock lock(lock_);
        spawner_ = std::move(spawner);
    }

    //! Queues `items`. While a worker runs its loops take them up; otherwise a worker starts
    //! with task_count(items.size()) loops of `task`. Both happen under the lock in which loops
    //! find the queue empty, so no item is left behind a worker that has already stopped. When
    //! the thread cannot start, or the worker quits, the items are taken back and it fails.
    utils::Result<void> submit(const std::vector<Item>& items, std::function<void()> task) {
        // Declared before the lock: threads that have ended are joined once it is released.
        std::list<Runner> ended;
        std::unique_lock lock(lock_);
        if (stopped_) return utils::Error(fmt::format("{}: quitting, nothing queued", name_));
        if (started_) {
            record_.update(items);
            return utils::ok();
        }
        auto before = record_;
        record_.update(items);
        started_ = true;
        const std::size_t tasks = task_count(items.size());
        auto body = [this, tasks, task = std::move(task)] { run_loops(tasks, task); };
        runners_.remove_if([&](Runner& r) {
            if (!r.done->load()) return false;
            ended.push_back(std::move(r));
            return true;
        });
        const bool spawned = spawner_ ? spawner_(tasks, std::move(body)) : spawn(std::move(body));
        if (!spawned) {
            record_ = std::move(before);
            started_ = false;
            return utils::Error(fmt::format("{}: the worker thread could not be started", name_));
        }
        return utils::ok();
    }

    //! Refuses further items and drops the queued ones; loops end after the item in hand.
    //! Returns at once.
    void stop() {
        std::unique_lock lock(lock_);
        stopped_ = true;
        record_.queue.clear();
    }

    //! Waits until every thread this worker started has ended, those started meanwhile too.
    void join() {
        while (true) {
            std::list<Runner> taken;
            {
                std::unique_lock lock(lock_);
                taken.swap(runners_);
            }
            if (taken.empty()) return;
        }
    }

    //! Quitting: `stop`, then `join`.
    void quit() {
        stop();
        join();
    }

    void on_done() const { send_event(name_, Status::Done, 0, 0); }

    //! A copy of the record.
    WorkerRecord<Item> record() const {
        std::shared_lock lock(lock_);
        return record_;
    }

private:
    //! A thread of this worker and whether its body has returned.
    struct Runner {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    // Called with the lock held.
    bool spawn(std::function<void()> body) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        try {
            runners_.push_back(Runner{std::jthread([body = std::move(body), done] {
                                          body();
                                          done->store(true);
                                      }),
                                      done});
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    }

    // A loop thread that cannot start leaves its share to the others, or to this thread.
    void run_loops(std::size_t tasks, const std::function<void()>& task) {
        send_event(name_, Status::Started, 0, 0);
        std::vector<std::thread> loops;
        for (std::size_t i = 0; i < tasks; ++i) {
            try {
                loops.emplace_back(task);
            } catch (const std::system_error&) {
                break;
            }
        }
        if (loops.empty()) task();
        for (auto& loop : loops) loop.join();
        on_done();
    }

    std::string name_;
    //! Guards `record_`, `started_`, `stopped_`, `spawner_` and `runners_`.
    mutable std::shared_mutex lock_;
    WorkerRecord<Item> record_;
    //! A submitted worker whose loops have not yet found the queue empty.
    bool started_ = false;
    //! Set by `stop`: no more items.
    bool stopped_ = false;
    Spawner spawner_;
    std::list<Runner> runners_;
};

//! The task loop over `execute`: errors are logged as "execute error: " under `log_target`
//! and the loop goes on until a step says stop.
void run_task(std::string_view log_target, const std::function<utils::Result<Step>()>& execute);

}  // namespace tesvani::image_task::micro_task::worker
