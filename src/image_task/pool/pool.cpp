/*
 * Starts, feeds, resets and stops the image analysis pool. run() stores the configured mode,
 * resolves Auto to an effective one and takes the parallel or the serial path, where a failed
 * serial start falls back to the parallel one. Both paths start the common threads and the
 * direct_cache executor, and update() hands folder lists to preprocessing whatever the mode.
 * close() stops the executor and empties the caches, while shutdown() also ends the threads. The
 * state kept here is the keep-alive thread, which its mutex guards.
 */
#include "image_task/pool/pool.h"

#include "config/config.h"
#include "image_task/pool/common.h"
#include "image_task/pool/common/embedding.h"
#include "image_task/pool/common/preprocessing.h"
#include "image_task/pool/file_hashset.h"
#include "image_task/pool/mode.h"
#include "image_task/pool/parallel/direct_cache.h"
#include "image_task/pool/serial/task_manager.h"
#include "image_task/threads.h"
#include "image_task/watch.h"
#include "startup/processing.h"
#include "utils/log.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace tesvani::image_task::pool {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::image_task::pool";

// The keep-alive thread of the parallel mode.
struct KeepAlive {
    // guards thread
    std::mutex mutex;
    // Empty means no keep-alive thread. Destroying the jthread requests its stop and joins it.
    std::optional<std::jthread> thread;
};

KeepAlive& KEEP_ALIVE() {
    static KeepAlive cell;
    return cell;
}

}  // namespace

void run() {
    const auto configured = mode::configured_mode(config::cfg());
    // The configured mode is stored as it is, so Auto stays Auto there; the resolved one is used
    // just for this start.
    mode::set_processing_mode(configured);
    auto effective = configured == mode::ProcessingMode::Auto ? mode::auto_select_processing_mode() : configured;
    utils::log::info(LOG_TARGET, "启动图像处理任务池，配置模式: {}, 实际执行模式: {}", config::to_name(configured),
                     config::to_name(effective));
    // The middle memory range (Auto) starts the serial executor, which has settings for it.
    if (startup::processing::start_for(effective) == mode::ProcessingMode::Parallel) {
        run_parallel_mode();
        return;
    }
    if (auto serial = run_serial_mode(); !serial) {
        utils::log::error(LOG_TARGET, "串行模式启动失败: {}", serial.error().describe());
        utils::log::warn(LOG_TARGET, "降级到并行模式");
        run_parallel_mode();
    }
}

void run_parallel_mode() {
    common::run();
    std::lock_guard hold(KEEP_ALIVE().mutex);
    // Both checks run under the lock, so overlapping calls cannot start two threads, and none
    // starts once quitting has begun.
    if (KEEP_ALIVE().thread || threads::is_quitting()) return;
    KEEP_ALIVE().thread.emplace([](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any wake;
        while (!stop.stop_requested()) {
            parallel::direct_cache::run();
            std::unique_lock hold(mutex);
            // The predicate is constantly false, so the wait ends after one second or at once on a
            // stop request. The local mutex guards no data; the wait merely needs a lock.
            wake.wait_for(hold, stop, std::chrono::seconds(1), [] { return false; });
        }
    });
}

utils::Result<void> run_serial_mode() {
    // Its blocking work runs on indexing threads, which quitting joins.
    auto spawn = [](std::function<void()> work) {
        (void)threads::spawn([work = std::move(work)](std::stop_token) { work(); });
    };
    auto executor = serial::start_serial_executor(spawn);
    // Returning before common::run() leaves the common threads unstarted, so the fallback in run()
    // starts them itself.
    if (!executor) return std::move(executor).error();
    common::run();
    parallel::direct_cache::run();
    utils::log::info(LOG_TARGET, "串行处理模式启动成功");
    // Nothing feeds the serial executor: it is released here, as its start-up ends.
    return utils::ok();
}

utils::Result<void> update(std::vector<std::string> dirs) {
    utils::log::info(LOG_TARGET, "pool::update 被调用，目录数量: {}", dirs.size());
    const auto current = mode::get_processing_mode();
    utils::log::info(LOG_TARGET, "当前处理模式: {}", config::to_name(current));
    const bool serial = current == mode::ProcessingMode::Serial;
    utils::log::info(LOG_TARGET, "{}", serial ? "使用串行模式处理" : "使用并行模式处理");
    // Both modes use the same queue; the mode changes only what is logged.
    auto sent = common::preprocessing::send(std::move(dirs));
    if (!sent) {
        utils::log::error(LOG_TARGET, "dirs任务队列发送失败: {}", sent.error().describe());
        return sent;
    }
    if (!serial) utils::log::info(LOG_TARGET, "dirs任务队列发送成功");
    return utils::ok();
}

utils::Result<void> close() {
    utils::log::info(LOG_TARGET, "pool::close 被调用");
    utils::log::info(LOG_TARGET, "关闭图像处理任务池");
    // A failed send is just a warning, because stop() follows in either case.
    if (auto sent = parallel::direct_cache::send({}); !sent) {
        utils::log::warn(LOG_TARGET, "发送停止信号失败: {}", sent.error().describe());
    } else {
        utils::log::info(LOG_TARGET, "已发送停止信号到特征处理任务管理器");
    }
    utils::log::info(LOG_TARGET, "开始停止特征处理任务管理器");
    parallel::direct_cache::stop();
    utils::log::info(LOG_TARGET, "特征处理任务管理器已停止");
    file_hashset::clear();
    utils::log::info(LOG_TARGET, "已重置文件哈希缓存");
    common::preprocessing::clear_hash_caches();
    utils::log::info(LOG_TARGET, "已清空缓存");
    utils::log::info(LOG_TARGET, "pool::close 完成");
    return utils::ok();
}

void shutdown() {
    watch::stop();
    {
        std::lock_guard hold(KEEP_ALIVE().mutex);
        // The reset joins the thread while holding the lock, which cannot deadlock because the
        // loop never takes this mutex. It must come before the final direct_cache::stop(), or the
        // loop could run the executor again.
        KEEP_ALIVE().thread.reset();
    }
    common::preprocessing::stop();
    common::embedding::stop();
    threads::join_all();
    parallel::direct_cache::stop();
}

}  // namespace tesvani::image_task::pool
