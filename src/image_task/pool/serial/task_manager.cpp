/*
 * Puts images through one processor, one after another. An image handed to task_sender lands on a
 * shared queue; the loop begun by start takes images off in order of arrival and runs the
 * processor on them under its lock. The warm-up takes that same lock, so the two cannot overlap.
 * The order of calls is create, then start, then task_sender, which refuses images while no queue
 * is open. The loop holds shared references to the queue and the processor, not to the manager, so
 * it can outlive the manager and still drain what is left.
 */
#include "image_task/pool/serial/task_manager.h"

#include "nn/utils.h"
#include "utils/log.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace tesvani::image_task::pool::serial {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::image_task::pool::serial";
constexpr std::uint64_t GIB = std::uint64_t(1) << 30;

}  // namespace

// The processor behind its lock: one image or the warm-up at a time.
struct SerialTaskManager::Locked {
    // Builds the processor in place from the caller's arguments, so it need not be moved in beside
    // the mutex, which cannot move.
    template <typename... Args>
    explicit Locked(Args&&... args) : processor(std::forward<Args>(args)...) {}

    std::mutex mutex;
    processor::SerialProcessor processor;
};

// The serial queue; closed when the manager goes, after which the loop drains it.
struct SerialTaskManager::Queue {
    //! Guards `items` and `closed`.
    std::mutex mutex;
    // Signalled after a push and after closing, the two changes the loop waits for.
    std::condition_variable changed;
    std::deque<FileImage> items;
    bool closed = false;

    // The flag is set under the mutex, so a loop that has just checked its condition and is about
    // to sleep cannot miss it. Items stay in place for the loop to finish.
    void close() {
        {
            std::lock_guard lock(mutex);
            closed = true;
        }
        changed.notify_all();
    }
};

MemoryTier should_use_serial_mode(const memory_manager::Survey& survey, const std::function<std::uint64_t()>& total_bytes) {
    std::uint64_t gib = 0;
    std::optional<std::uint64_t> total_mb;
    if (survey) {
        if (auto surveyed = survey()) total_mb = surveyed->memory.total_mb;
    }
    if (total_mb) {
        // Cut down to whole GiB before the tiers are compared: 9215 MB gives 8 and stays Medium,
        // 9216 gives 9 and is High.
        gib = std::uint64_t(double(*total_mb) * (1.0 / 1024.0));
    } else if (const std::uint64_t bytes = total_bytes ? total_bytes() : 0; bytes >= GIB) {
        // Integer division, at least 1 here. An empty `total_bytes` counts as 0 bytes and takes
        // the default branch instead.
        gib = bytes / GIB;
    } else {
        utils::log::warn(LOG_TARGET, "无法获取系统内存信息，使用默认值 8GB");
        gib = 8;
    }
    if (gib < 5) return MemoryTier::Low;
    if (gib < 9) return MemoryTier::Medium;
    return MemoryTier::High;
}

MemoryTier should_use_serial_mode() {
    return should_use_serial_mode(nn::utils::local_survey(), memory_manager::system_total_bytes);
}

processor::SerialConfig serial_config(MemoryTier tier) {
    switch (tier) {
        case MemoryTier::High: return {2048};
        case MemoryTier::Medium: return {1536};
        case MemoryTier::Low: return {1024};
    }
    // Reached only by a value outside the enumerators; it gets the smallest limit, as Low does.
    return {1024};
}

utils::Result<SerialTaskManager> SerialTaskManager::create(processor::SerialConfig config, shared_models::Spawner spawn,
                                                           shared_models::Loaders loaders,
                                                           std::function<utils::Result<database::Connection>()> connection) {
    using Parts = std::pair<std::shared_ptr<Locked>, std::shared_ptr<shared_models::SharedModels>>;
    // Blocks the caller until the parts are built; an exception from a constructor comes back as
    // an error. The captures are copies because `spawn` is still needed for the manager
    // afterwards.
    auto parts = shared_models::run_blocking<Parts>(spawn, [config, spawn, loaders, connection]() -> utils::Result<Parts> {
        auto models = std::make_shared<shared_models::SharedModels>(spawn, loaders);
        auto memory = std::make_shared<memory_manager::MemoryManager>(config.memory_limit_mb, nn::utils::local_survey());
        // The processor gets the same model set that the manager later hands out through
        // shared_models().
        auto locked = std::make_shared<Locked>(models, memory, config, connection);
        return Parts{std::move(locked), std::move(models)};
    });
    if (!parts) return std::move(parts).error();
    return SerialTaskManager(std::move(parts->first), std::move(parts->second), std::move(spawn));
}

SerialTaskManager::SerialTaskManager(std::shared_ptr<Locked> processor,
                                     std::shared_ptr<shared_models::SharedModels> models, shared_models::Spawner spawn)
    : processor_(std::move(processor)), shared_models_(std::move(models)), spawn_(std::move(spawn)) {}

// The source is left without a queue, so its destructor closes nothing and the loop carries on for
// the new owner.
SerialTaskManager::SerialTaskManager(SerialTaskManager&&) noexcept = default;
SerialTaskManager& SerialTaskManager::operator=(SerialTaskManager&&) noexcept = default;

// Does not wait for the loop, which may still be working through the queue after this returns.
SerialTaskManager::~SerialTaskManager() {
    if (task_sender_) task_sender_->close();
}

void SerialTaskManager::start() {
    // On a repeated start the former loop drains its own queue and ends, while new images go to
    // the new one. The processor lock still keeps the two loops from working at once.
    if (task_sender_) task_sender_->close();
    task_sender_ = std::make_shared<Queue>();
    auto loop = [queue = task_sender_, processor = processor_, spawn = spawn_] {
        while (true) {
            std::optional<FileImage> item;
            {
                std::unique_lock lock(queue->mutex);
                queue->changed.wait(lock, [&] { return queue->closed || !queue->items.empty(); });
                // Empty after the wait means closed as well, so the loop ends only once the queued
                // images are done.
                if (queue->items.empty()) break;
                item = std::move(queue->items.front());
                queue->items.pop_front();
            }
            // The loop waits here for the image, so a throw costs that image and not the loop.
            // With a spawner the loop occupies one pool thread and needs another for this work.
            auto done = shared_models::run_blocking<bool>(spawn, [processor, image = *item]() -> utils::Result<bool> {
                std::lock_guard lock(processor->mutex);
                // The processor reports its own failures.
                (void)processor->processor.process_image(image);
                return true;
            });
            if (!done) utils::log::error(LOG_TARGET, "串行处理图像失败: {}", done.error().describe());
        }
        utils::log::info(LOG_TARGET, "串行处理任务已停止");
    };
    if (spawn_) {
        spawn_(std::move(loop));
    } else {
        // Without a spawner the loop gets its own thread, since running it here would keep start
        // from returning.
        std::thread(std::move(loop)).detach();
    }
    utils::log::info(LOG_TARGET, "串行任务管理器已启动");
}

utils::Result<void> SerialTaskManager::warmup_models() {
    // Waits for an image in progress, and holds back the next one until the warm-up ends.
    std::lock_guard lock(processor_->mutex);
    return processor_->processor.warmup();
}

bool SerialTaskManager::task_sender(FileImage image) {
    if (!task_sender_) return false;
    {
        // The check and the push share one lock, so no image can slip in after closing and be left
        // behind by a loop that has ended.
        std::lock_guard lock(task_sender_->mutex);
        if (task_sender_->closed) return false;
        task_sender_->items.push_back(std::move(image));
    }
    task_sender_->changed.notify_one();
    return true;
}

utils::Result<SerialTaskManager> start_serial_executor(shared_models::Spawner spawn) {
    auto manager = SerialTaskManager::create(serial_config(should_use_serial_mode()), std::move(spawn));
    if (!manager) return manager;
    manager->start();
    // Runs on the calling thread, so the executor is returned only after the warm-up, failed or
    // not.
    if (auto warmed = manager->warmup_models(); !warmed) {
        utils::log::warn("tesvani_lib::image_task::pool", "模型预热失败: {}", warmed.error().describe());
    }
    return manager;
}

}  // namespace tesvani::image_task::pool::serial
