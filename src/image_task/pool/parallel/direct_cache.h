#pragma once

#include "image_task/pool/file_image.h"
#include "image_task/pool/parallel/data_processing.h"
#include "utils/error.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

// The parallel executor: one queue of images, scanner threads (sharing one model set) woken
// while work waits, and a supervisor that wakes them, puts back images of vanished scanners and
// reports every 30 s.
namespace tesvani::image_task::pool::parallel::direct_cache {

//! The state of the manager and of each scanner.
enum class TaskState { NotStarted, Running, Stopped };

//! "NotStarted", "Running" or "Stopped".
std::string_view to_name(TaskState state);

//! The model set of the scanners that run now: built by the first that needs it, shared by the
//! ones beside it and destroyed with the last one's hold, so that an idle executor holds none.
class SharedModelSet {
public:
    //! A hold on the set; `built` when this caller built it.
    struct Hold {
        std::shared_ptr<const data_processing::Models> models;
        bool built = false;
    };
    //! A hold on the set, built with `load` on this thread when nobody holds one. A new set is
    //! opened to others by its builder (`open`); until then they wait. `released` runs once that
    //! set has been destroyed. Nothing is built once `stopped` answers true: the hold is empty.
    Hold acquire(const std::function<data_processing::Models()>& load, const std::function<void()>& released,
                 const std::function<bool()>& stopped = {});
    //! Lets the callers waiting for the new set have it.
    void open();
    //! Whether some scanner holds the set.
    bool is_held() const;

private:
    //! Guards `current_` and `open_`; held through a build.
    mutable std::mutex mutex_;
    std::condition_variable opened_;
    std::weak_ptr<const data_processing::Models> current_;
    bool open_ = false;
};

//! The work store shared by the manager, the scanners and the supervisor.
struct TaskCache {
    //! Guards `queue`, `backup` and `requeued`; held only for short steps, never across an
    //! analysis or a sleep.
    std::timed_mutex mutex;
    //! Images waiting, taken from the front.
    std::deque<FileImage> queue;
    //! Images being analysed, by scanner task id.
    std::unordered_map<std::string, FileImage> backup;
    //! Task ids of images already put back once after their scanner died.
    std::set<std::string> requeued;
    //! The scanners' models (guarded by its own lock).
    SharedModelSet models;

    //! Appends the batch in order. Call with `mutex` held.
    void push_batch(std::vector<FileImage> batch);
    //! Moves every backup entry to the back of the queue. Call with `mutex` held.
    void restore_from_backup();
};

//! "scanner_<id>_task_<path>" with "/", "\", "." and ":" of the path replaced by "_".
std::string task_id(std::size_t id, std::string_view path);

//! What the executor runs; tests replace the models and the analysis.
struct Options {
    //! Scanners per run; 0 takes `nn::utils::max_threads`, at most one per processor the
    //! program may run on.
    std::size_t scanners = 0;
    //! Builds the model set the running scanners share (on the scanner thread that first needs
    //! it); the sessions allow overlapping runs.
    std::function<data_processing::Models()> load_models;
    //! Runs once the last running scanner has let the models go.
    std::function<void()> models_released;
    //! Analyses one image before the deadline.
    std::function<utils::Result<data_processing::Outcome>(
        const FileImage&, const data_processing::Models&, std::chrono::steady_clock::time_point)>
        analyse;
    //! Counts one image down, whatever its outcome.
    std::function<void()> count_down;
    //! Time limit of one image.
    std::chrono::milliseconds image_limit{30'000};
    //! Empty polls after which an idle scanner thread ends (with queue and backup empty).
    std::uint32_t idle_polls = 6000;
    //! Pause between empty polls of a scanner.
    std::chrono::milliseconds poll{10};

    //! The program's own: `Models::load`, the analysis on the process-wide pool, the progress
    //! counter of the running pass; released models hand their memory back to the system.
    static Options standard();
};

//! One worker: an id and, while working, one thread that holds the shared models.
class Scanner {
public:
    Scanner(std::size_t id, std::shared_ptr<TaskCache> cache, std::shared_ptr<const Options> options);
    //! Asks the thread to end and joins it.
    ~Scanner();
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    std::size_t id() const { return id_; }
    TaskState state() const;
    //! NotStarted: no thread works for it.
    bool is_idle() const;
    //! Starts a thread for an idle scanner (joining its ended one first); a running or stopped
    //! scanner is left alone. A thread the system refuses leaves the scanner idle.
    void wake_up();
    //! Stops for good: sets the stop flag and the state Stopped and joins the thread.
    void stop();
    //! `stop` without the join.
    void request_stop();

private:
    struct Shared;
    static void run_scanner_thread(std::size_t id, std::shared_ptr<TaskCache> cache,
                                   std::shared_ptr<Shared> shared, std::shared_ptr<const Options> options);

    std::size_t id_;
    std::shared_ptr<TaskCache> cache_;
    std::shared_ptr<const Options> options_;
    std::shared_ptr<Shared> shared_;
    //! Guards `thread_`.
    std::mutex thread_mutex_;
    std::thread thread_;
};

//! The supervisor's cycle, apart from its thread so that one cycle can be run alone.
class Supervisor {
public:
    Supervisor(std::vector<std::shared_ptr<Scanner>> scanners, std::shared_ptr<TaskCache> cache,
               std::chrono::steady_clock::time_point now);
    //! One cycle at `now`: wakes at most 3 idle scanners while work waits; with the queue empty,
    //! at most every 5 s, puts back images left in the backup while every scanner is idle; the
    //! status line every 30 s. Returns the pause before the next cycle.
    std::chrono::milliseconds cycle(std::chrono::steady_clock::time_point now);

private:
    std::vector<std::shared_ptr<Scanner>> scanners_;
    std::shared_ptr<TaskCache> cache_;
    std::chrono::steady_clock::time_point last_status_;
    std::chrono::steady_clock::time_point last_restore_check_;
};

//! The executor: its state, its scanners and supervisor of the current run, and the cache.
class TaskManager {
public:
    explicit TaskManager(Options options);
    ~TaskManager();
    TaskManager(const TaskManager&) = delete;
    TaskManager& operator=(const TaskManager&) = delete;

    //! Queues a batch, starting the executor when it is not running. Fails with "任务管理器未启动"
    //! or, when the cache stays locked 10 s, "获取缓存锁超时"; nothing is queued then.
    utils::Result<void> send(std::vector<FileImage> batch);
    //! Starts (or restarts a stopped) executor: new idle scanners and a supervisor. A restart
    //! empties the queue and the backup. Nothing when running.
    void run();
    //! Stops every scanner (joining its thread) and the supervisor; the queue stays.
    void stop();

    TaskState state() const;
    std::shared_ptr<TaskCache> cache() const { return cache_; }
    //! The scanners of the current run.
    std::vector<std::shared_ptr<Scanner>> scanners() const;

private:
    void stop_locked();

    std::shared_ptr<const Options> options_;
    std::shared_ptr<TaskCache> cache_;
    //! Guards `state_`, `scanners_` and `daemon_`; taken before the cache and scanner locks.
    mutable std::shared_mutex lock_;
    TaskState state_ = TaskState::NotStarted;
    std::vector<std::shared_ptr<Scanner>> scanners_;
    std::optional<std::jthread> daemon_;
};

//! The process-wide executor (created on first use with `Options::standard`, never destroyed).
TaskManager& task_manager();

//! `task_manager().send(batch)`.
utils::Result<void> send(std::vector<FileImage> batch);
//! `task_manager().run()`.
void run();
//! `task_manager().stop()`.
void stop();
//! Whether the process-wide executor is running.
bool is_running();

}  // namespace tesvani::image_task::pool::parallel::direct_cache
