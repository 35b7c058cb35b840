#include "image_task/pool/parallel/direct_cache.h"

#include "database/connection.h"
#include "database/database.h"
#include "image_ops/memory_budget.h"
#include "image_task/pool/crash_guard.h"
#include "image_task/status.h"
#include "nn/utils.h"
#include "utils/cpus.h"
#include "utils/log.h"

#include <fmt/core.h>

#include <malloc.h>

#include <algorithm>
#include <optional>
#include <condition_variable>
#include <exception>
#include <stop_token>
#include <system_error>

namespace tesvani::image_task::pool::parallel::direct_cache {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view LOG_TARGET = "tesvani_lib::image_task::pool::parallel::direct_cache";
constexpr std::size_t WAKE_LIMIT = 3;
constexpr auto SEND_LOCK_LIMIT = 10s;
constexpr auto RESTORE_PERIOD = 5s;
constexpr auto STATUS_PERIOD = 30s;
constexpr auto BUSY_PAUSE = 10ms;
constexpr auto IDLE_PAUSE = 100ms;

}  // namespace

std::string_view to_name(TaskState state) {
    switch (state) {
        case TaskState::NotStarted: return "NotStarted";
        case TaskState::Running: return "Running";
        case TaskState::Stopped: return "Stopped";
    }
    return "";
}

SharedModelSet::Hold SharedModelSet::acquire(const std::function<data_processing::Models()>& load,
                                             const std::function<void()>& released,
                                             const std::function<bool()>& stopped) {
    std::unique_lock lock(mutex_);
    while (true) {
        if (auto held = current_.lock()) {
            if (open_) return {std::move(held), false};
        } else {
            break;
        }
        // Not holding the set while waiting: a builder that ends frees it, and this caller
        // builds the next.
        opened_.wait(lock);
    }
    // A scanner woken for work another took may get here while the executor stops, after the
    // last holder let go: a set built now would be dropped at once.
    if (stopped && stopped()) return {};
    open_ = false;
    auto* models = new data_processing::Models(load ? load() : data_processing::Models{});
    std::shared_ptr<const data_processing::Models> held(models, [released](const data_processing::Models* gone) {
        delete gone;
        if (released) released();
    });
    current_ = held;
    return {std::move(held), true};
}

void SharedModelSet::open() {
    {
        std::lock_guard lock(mutex_);
        open_ = true;
    }
    opened_.notify_all();
}

bool SharedModelSet::is_held() const {
    std::lock_guard lock(mutex_);
    return !current_.expired();
}

void TaskCache::push_batch(std::vector<FileImage> batch) {
    for (auto& item : batch) queue.push_back(std::move(item));
}

void TaskCache::restore_from_backup() {
    for (auto& [id, item] : backup) queue.push_back(std::move(item));
    backup.clear();
}

std::string task_id(std::size_t id, std::string_view path) {
    std::string clean(path);
    std::replace(clean.begin(), clean.end(), '/', '_');
    std::replace(clean.begin(), clean.end(), '\\', '_');
    std::replace(clean.begin(), clean.end(), '.', '_');
    std::replace(clean.begin(), clean.end(), ':', '_');
    return fmt::format("scanner_{}_task_{}", id, clean);
}

Options Options::standard() {
    Options options;
    options.load_models = [] { return data_processing::Models::load(); };
    options.analyse = [](const FileImage& image, const data_processing::Models& models, Clock::time_point deadline)
        -> utils::Result<data_processing::Outcome> {
        if (crash_guard::is_refused(image.path)) {
            return utils::Error("its analysis ended the program before, so it is left out");
        }
        const auto arrived = Clock::now();
        crash_guard::begin(image.path);
        std::optional<image_ops::memory_budget::Share> share;
        share.emplace(image_ops::memory_budget::take(image_ops::memory_budget::estimate(image.path)));
        // A turn waited for (a file under suspicion analysed alone, or room for the picture
        // beside those decoded now) is not this photo's time.
        deadline += Clock::now() - arrived;
        auto outcome = data_processing::runner(image, models, {[] { return database::writeable(); }, deadline});
        share.reset();
        crash_guard::end();
        return outcome;
    };
    options.count_down = [] { status::take_counter(); };
    // The sessions' buffers were freed across the heaps of many threads; the allocator keeps
    // them resident until told otherwise.
    options.models_released = [] { ::malloc_trim(0); };
    return options;
}

// State and stop flag of a scanner, shared with its thread.
struct Scanner::Shared {
    //! Guards `state` and `stop_flag`.
    mutable std::mutex mutex;
    TaskState state = TaskState::NotStarted;
    bool stop_flag = false;
};

Scanner::Scanner(std::size_t id, std::shared_ptr<TaskCache> cache, std::shared_ptr<const Options> options)
    : id_(id), cache_(std::move(cache)), options_(std::move(options)), shared_(std::make_shared<Shared>()) {}

Scanner::~Scanner() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stop_flag = true;
    }
    std::lock_guard lock(thread_mutex_);
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
}

TaskState Scanner::state() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->state;
}

bool Scanner::is_idle() const { return state() == TaskState::NotStarted; }

void Scanner::wake_up() {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->state != TaskState::NotStarted) return;
        shared_->state = TaskState::Running;
        shared_->stop_flag = false;
    }
    std::lock_guard lock(thread_mutex_);
    if (thread_.joinable()) thread_.join();
    try {
        thread_ = std::thread(run_scanner_thread, id_, cache_, shared_, options_);
    } catch (const std::system_error& e) {
        // No thread works for it: idle again, so the supervisor tries later.
        utils::log::error(LOG_TARGET, "扫描器 {} 创建运行时失败: {}", id_, e.what());
        std::lock_guard state_lock(shared_->mutex);
        if (shared_->state == TaskState::Running) shared_->state = TaskState::NotStarted;
    }
}

void Scanner::request_stop() {
    std::lock_guard lock(shared_->mutex);
    shared_->stop_flag = true;
    shared_->state = TaskState::Stopped;
}

void Scanner::stop() {
    request_stop();
    std::lock_guard lock(thread_mutex_);
    if (!thread_.joinable()) return;
    // A scanner thread that ends a pass may stop the executor itself; it cannot wait for itself.
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

void Scanner::run_scanner_thread(std::size_t id, std::shared_ptr<TaskCache> cache,
                                 std::shared_ptr<Shared> shared, std::shared_ptr<const Options> options) {
    const Options& opts = *options;
    std::optional<std::string> current;  // task id of the image in work
    std::optional<FileImage> current_item;
    auto stop_requested = [&] {
        std::lock_guard lock(shared->mutex);
        return shared->stop_flag;
    };
    // Opens a set this thread built once its first image is done, or when it ends. The crash
    // guard refuses every image in work when the program ends; with the others let in only
    // then, a photo that ends the program right after a start is the only one in work, as it
    // was when each scanner loaded its own set.
    struct Opener {
        SharedModelSet* models = nullptr;
        void open() {
            if (models) models->open();
            models = nullptr;
        }
        ~Opener() { open(); }
    } opener;
    try {
        // One set for all scanners: a set per scanner multiplied the weights and the sessions'
        // thread pools by the scanner count. Let go when this thread ends.
        const auto held = cache->models.acquire(opts.load_models, opts.models_released, stop_requested);
        if (held.built) opener.models = &cache->models;
        // None when the executor stopped before this thread had a set.
        const data_processing::Models* models = held.models.get();
        std::uint32_t idle = 0;
        std::int32_t processed = 0;
        while (models != nullptr) {
            if (stop_requested()) {
                utils::log::info(LOG_TARGET, "扫描器 {} 收到停止信号，已处理 {} 张图片", id, processed);
                break;
            }
            std::optional<FileImage> item;
            bool queue_empty = false;
            bool backup_empty = false;
            {
                std::lock_guard lock(cache->mutex);
                if (!cache->queue.empty()) {
                    item = std::move(cache->queue.front());
                    cache->queue.pop_front();
                }
                queue_empty = cache->queue.empty();
                backup_empty = cache->backup.empty();
            }
            if (!item) {
                ++idle;
                const bool flag = stop_requested();
                if (flag || (idle >= opts.idle_polls && queue_empty && backup_empty)) {
                    std::lock_guard lock(shared->mutex);
                    if (shared->state == TaskState::Running) {
                        shared->state = TaskState::NotStarted;
                        return;
                    }
                }
                opener.open();
                std::this_thread::sleep_for(opts.poll);
                continue;
            }
            idle = 0;
            ++processed;
            const std::string tid = task_id(id, item->path);
            {
                std::lock_guard lock(cache->mutex);
                cache->backup.insert_or_assign(tid, *item);
            }
            current = tid;
            current_item = item;
            auto outcome = opts.analyse ? opts.analyse(*item, *models, Clock::now() + opts.image_limit)
                                        : utils::Result<data_processing::Outcome>(data_processing::Outcome::Done);
            opener.open();
            {
                std::lock_guard lock(cache->mutex);
                cache->backup.erase(tid);
            }
            current.reset();
            current_item.reset();
            if (!outcome) {
                utils::log::error(LOG_TARGET, "扫描器 {} 处理图片失败 {} (ID: {}) - {}", id, item->path, tid,
                                  outcome.error().describe());
                status::skip_file();
            } else if (*outcome == data_processing::Outcome::TimedOut) {
                utils::log::error(LOG_TARGET, "扫描器 {} 处理图片超时: {} (ID: {})", id, item->path, tid);
            }
            if (opts.count_down) opts.count_down();
        }
    } catch (...) {
        // Backstop: the thread dies, but its image is not lost and the scanner is not left
        // "Running" for ever.
        std::string what = "unknown exception";
        try {
            throw;
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        utils::log::error(LOG_TARGET, "扫描器 {} 线程异常结束: {}", id, what);
        bool counted = false;
        if (current && current_item) {
            std::lock_guard lock(cache->mutex);
            cache->backup.erase(*current);
            // Once back to the queue; an image that kills a second thread is given up.
            if (cache->requeued.insert(*current).second) {
                cache->queue.push_back(*current_item);
            } else {
                counted = true;
            }
        }
        if (counted && opts.count_down) opts.count_down();
    }
    std::lock_guard lock(shared->mutex);
    if (shared->state == TaskState::Running) {
        shared->state = TaskState::NotStarted;
        shared->stop_flag = false;
    }
}

Supervisor::Supervisor(std::vector<std::shared_ptr<Scanner>> scanners, std::shared_ptr<TaskCache> cache,
                       Clock::time_point now)
    : scanners_(std::move(scanners)), cache_(std::move(cache)), last_status_(now), last_restore_check_(now) {}

std::chrono::milliseconds Supervisor::cycle(Clock::time_point now) {
    std::size_t queued = 0;
    std::size_t backed = 0;
    {
        std::lock_guard lock(cache_->mutex);
        queued = cache_->queue.size();
        backed = cache_->backup.size();
    }
    std::chrono::milliseconds pause = BUSY_PAUSE;
    if (queued > 0) {
        const std::size_t limit = std::min(scanners_.size(), WAKE_LIMIT);
        std::size_t woken = 0;
        for (const auto& scanner : scanners_) {
            if (scanner->is_idle() && woken < limit) {
                scanner->wake_up();
                ++woken;
            }
        }
    } else {
        if (now - last_restore_check_ >= RESTORE_PERIOD) {
            const bool all_idle = std::all_of(scanners_.begin(), scanners_.end(),
                                              [](const auto& s) { return s->is_idle(); });
            if (backed > 0 && all_idle) {
                {
                    std::lock_guard lock(cache_->mutex);
                    if (cache_->queue.empty() && !cache_->backup.empty()) cache_->restore_from_backup();
                }
                for (const auto& scanner : scanners_) {
                    if (scanner->is_idle()) scanner->wake_up();
                }
            }
            last_restore_check_ = now;
        }
        pause = IDLE_PAUSE;
    }
    if (now - last_status_ >= STATUS_PERIOD) {
        {
            std::lock_guard lock(cache_->mutex);
            queued = cache_->queue.size();
            backed = cache_->backup.size();
        }
        const auto running = std::count_if(scanners_.begin(), scanners_.end(),
                                           [](const auto& s) { return s->state() == TaskState::Running; });
        if (running != 0 || queued != 0 || backed != 0) {
            utils::log::info(LOG_TARGET, "守护线程状态 - 缓存队列: {}, 备份池: {}, 活跃扫描器: {}", queued, backed,
                             running);
        }
        last_status_ = now;
    }
    return pause;
}

TaskManager::TaskManager(Options options)
    : options_(std::make_shared<const Options>(std::move(options))), cache_(std::make_shared<TaskCache>()) {}

TaskManager::~TaskManager() {
    std::unique_lock lock(lock_);
    stop_locked();
}

TaskState TaskManager::state() const {
    std::shared_lock lock(lock_);
    return state_;
}

std::vector<std::shared_ptr<Scanner>> TaskManager::scanners() const {
    std::shared_lock lock(lock_);
    return scanners_;
}

utils::Result<void> TaskManager::send(std::vector<FileImage> batch) {
    if (state() != TaskState::Running) run();
    std::shared_lock lock(lock_);
    if (state_ != TaskState::Running) {
        if (batch.empty()) return utils::ok();
        utils::log::warn(LOG_TARGET, "任务管理器未启动，当前状态: {}", to_name(state_));
        return utils::Error("任务管理器未启动");
    }
    std::unique_lock cache_lock(cache_->mutex, std::defer_lock);
    if (!cache_lock.try_lock_for(SEND_LOCK_LIMIT)) {
        utils::log::error(LOG_TARGET, "获取缓存锁超时，可能有死锁");
        return utils::Error("获取缓存锁超时");
    }
    cache_->push_batch(std::move(batch));
    return utils::ok();
}

void TaskManager::run() {
    std::unique_lock lock(lock_);
    if (state_ == TaskState::Running) return;
    if (state_ == TaskState::Stopped) {
        stop_locked();
        state_ = TaskState::NotStarted;
        std::lock_guard cache_lock(cache_->mutex);
        cache_->queue.clear();
        cache_->backup.clear();
        cache_->requeued.clear();
    }
    // Free memory alone allowed 8 scanners on 4 allowed processors: each one more to hold a
    // picture and its model buffers, none faster.
    const std::size_t n = options_->scanners
                              ? options_->scanners
                              : std::clamp<std::size_t>(nn::utils::max_threads(), 1, utils::allowed_cpus());
    scanners_.clear();
    for (std::size_t i = 0; i < n; ++i) scanners_.push_back(std::make_shared<Scanner>(i, cache_, options_));
    daemon_.emplace([scanners = scanners_, cache = cache_](std::stop_token token) {
        Supervisor supervisor(scanners, cache, Clock::now());
        std::mutex mutex;
        std::condition_variable_any wake;
        while (!token.stop_requested()) {
            const auto pause = supervisor.cycle(Clock::now());
            std::unique_lock lock(mutex);
            wake.wait_for(lock, token, pause, [] { return false; });
        }
    });
    state_ = TaskState::Running;
}

void TaskManager::stop_locked() {
    // Every scanner is told before any is joined, so that none builds a model set while the
    // ones before it end.
    for (const auto& scanner : scanners_) scanner->request_stop();
    for (const auto& scanner : scanners_) scanner->stop();
    if (daemon_) {
        daemon_->request_stop();
        if (daemon_->get_id() == std::this_thread::get_id()) {
            daemon_->detach();
        }
        daemon_.reset();
    }
    scanners_.clear();
}

void TaskManager::stop() {
    std::unique_lock lock(lock_);
    if (state_ == TaskState::Stopped) return;
    stop_locked();
    state_ = TaskState::Stopped;
}

TaskManager& task_manager() {
    // Never destroyed: a static destructor would join scanners that still use other statics
    // already gone. The shutdown sequence stops it before the process ends.
    static TaskManager* manager = new TaskManager(Options::standard());
    return *manager;
}

utils::Result<void> send(std::vector<FileImage> batch) { return task_manager().send(std::move(batch)); }

void run() { task_manager().run(); }

void stop() { task_manager().stop(); }

bool is_running() { return task_manager().state() == TaskState::Running; }

}  // namespace tesvani::image_task::pool::parallel::direct_cache
