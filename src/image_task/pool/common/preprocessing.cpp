/*
 * Takes queued folder lists one at a time and turns each into batches of images to analyse. The
 * Stage thread pops a list, opens a status pass and calls process_images, which loads known
 * hashes, walks the folders, runs chunk tasks on ChunkWorkers, collects their futures in order,
 * drops duplicate contents and hands the rest on. The hash caches are shared by the whole process:
 * a pass fills them, and lookups such as meta_hash_state read them under shared locks.
 * PassConnection lends the passes a pool of their own, so that its version tells whether the
 * cached metadata set is still current.
 */
#include "image_task/pool/common/preprocessing.h"

#include "database/connection.h"
#include "database/database.h"
#include "database/items/faces.h"
#include "database/items/images.h"
#include "database/items/kv.h"
#include "database/items/virtual_files.h"
#include "image_task/event.h"
#include "image_task/pool/analysed.h"
#include "image_task/pool/cpu.h"
#include "image_task/pool/file_hashset.h"
#include "image_task/pool/parallel/direct_cache.h"
#include "image_task/pool/common/walk.h"
#include "image_task/status.h"
#include "utils/blocking_queue.h"
#include "utils/queue_thread.h"
#include "utils/env.h"
#include "utils/env_switch.h"
#include "utils/log.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace tesvani::image_task::pool::common::preprocessing {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::image_task::pool::common::preprocessing";
constexpr std::size_t BATCH = 200;

// Each metadata hash with the time its row was last written (seconds since 1970).
using MetaHashes = std::unordered_map<std::string, double>;

// Two independent caches, each behind its own lock. No function here holds both locks at once, so
// there is no lock order to respect; keep it that way or define one.
struct HashCaches {
    // guards files
    std::shared_mutex files_mutex;
    // Path to content hash of the rows that met the analysed condition. Loads add or overwrite
    // entries, and only clear_hash_caches removes them.
    std::unordered_map<std::string, std::string> files;
    // guards metas and kept
    std::shared_mutex metas_mutex;
    // Never null, since it starts as an empty map, so lookups dereference it unchecked. The map is
    // const and replaced as a whole, which lets `kept` point at the same one.
    std::shared_ptr<const MetaHashes> metas = std::make_shared<const MetaHashes>();
    // The set a pass loaded, with what it was read at: the next pass that finds nothing committed
    // since and the same models present takes it again instead of reading every row.
    struct Kept {
        database::ContentVersion version;
        // The SQL condition the rows were picked with. Other models give another condition and so
        // other rows, even when the database itself did not change.
        std::string analysed;
        std::shared_ptr<const MetaHashes> metas;
    };
    // Empty until a load came with a version. clear_hash_caches leaves it alone, so a load after a
    // clear can still be served from it.
    std::optional<Kept> kept;
};

HashCaches& CACHES() {
    static HashCaches caches;
    return caches;
}

// The passes' own pool, kept from one pass to the next while the process's pool and database stay
// the same (opening one compiled the schema each time). It reads the caches and writes the
// "task_tracking" marks: its version moves only with the commits of other connections, so the
// marks of a pass over an unchanged library leave the caches it read good for the next one.
class PassConnection {
public:
    // Hands out the kept pool, or replaces it when the process's pool, its state or the URL
    // changed. Closing the old pool and opening the new one happen outside the lock, so slow
    // database work does not hold mutex_.
    utils::Result<database::Connection> get() {
        auto writer = database::connection();
        if (!writer) return utils::Error("connection error");
        auto url = database::get_database_url(true);
        if (!url) return std::move(url).error();
        std::optional<database::Connection> stale;
        {
            std::lock_guard hold(mutex_);
            // Every condition must hold: our pool is open, the process still uses the pool ours
            // was opened beside, that one is open too, and the URL is equal. If one fails, a new
            // pool is opened.
            if (pool_ && !pool_->is_closed() && writer_ && writer_->same_pool(*writer) &&
                !writer_->is_closed() && url_ == *url) {
                return *pool_;
            }
            // Taking the pool out leaves pool_ empty, so if the opening below fails, the next call
            // finds nothing to reuse and tries again.
            stale = std::exchange(pool_, std::nullopt);
        }
        if (stale) (void)stale->close();
        auto options = database::read_write_options(*url);
        // One connection serves a pass; the second only a mark written while the pass reads.
        options.max_connections = 2;
        options.min_connections = 1;
        auto opened = database::Connection::open(std::move(options));
        if (!opened) return std::move(opened).error();
        std::lock_guard hold(mutex_);
        pool_ = *opened;
        writer_ = std::move(writer);
        url_ = std::move(*url);
        return std::move(*opened);
    }

    // Forgets the pool with what it was matched against, then closes it outside the lock. A later
    // get() opens a new one.
    void reset() {
        std::optional<database::Connection> kept;
        {
            std::lock_guard hold(mutex_);
            kept = std::exchange(pool_, std::nullopt);
            writer_.reset();
            url_.clear();
        }
        if (kept) (void)kept->close();
    }

private:
    // guards pool_, writer_, url_
    std::mutex mutex_;
    std::optional<database::Connection> pool_;
    // The process's own connection at the time pool_ was opened. It is kept for comparison only;
    // no query here runs through it.
    std::optional<database::Connection> writer_;
    std::string url_;
};

PassConnection& PASS_CONNECTION() {
    static PassConnection connection;
    return connection;
}

// The stage: lists sent before its thread starts wait for it. `pending_` counts the lists whose
// pass has not ended yet.
class Stage {
public:
    void start() {
        lists_.start([this](std::stop_token stop) { loop(stop); });
    }

    void stop() { lists_.stop(); }

    // The lock spans both the push and the increment. Without it the loop could finish the list
    // and decrement pending_ before it was counted, wrapping the unsigned count below zero. A
    // refused list is not counted.
    bool push(std::vector<std::string> dirs) {
        std::lock_guard hold(mutex_);
        if (!lists_.push(std::move(dirs))) return false;
        ++pending_;
        return true;
    }

    // Subtracts only the lists still in the queue. One the loop has already popped stays counted
    // until its pass ends. Waiters are woken because the count may have reached zero.
    void drop_waiting() {
        {
            std::lock_guard hold(mutex_);
            pending_ -= lists_.drop_waiting();
        }
        quiet_.notify_all();
    }

    // Returns false on timeout. A list queued while no thread runs keeps pending_ above zero, so
    // the wait then lasts the full timeout.
    bool wait_quiet(std::chrono::milliseconds timeout) {
        std::unique_lock hold(mutex_);
        return quiet_.wait_for(hold, timeout, [&] { return pending_ == 0; });
    }

private:
    // The workers are created once and serve every pass of this thread; leaving the loop destroys
    // and joins them.
    void loop(std::stop_token stop) {
        ChunkWorkers workers(worker_count());
        while (auto dirs = lists_.pop(stop)) {
            status::begin_pass();
            auto done = process_images(*dirs, workers, stop);
            // Checked before the result, because process_images also returns ok when it was
            // stopped early, so `done` cannot tell a stopped pass from a finished one.
            if (stop.stop_requested()) break;
            if (!done) {
                utils::log::info(LOG_TARGET, "read_images::error: {}", done.error().describe());
                // Each failure return of process_images comes before a batch is handed over, so no
                // analysis would end this pass. It has to be ended here, ahead of the wait for
                // idle below.
                status::end_unanalysed();
            }
            // The next list starts a new pass only once this one has fully ended.
            if (!status::wait_idle(stop)) break;
            {
                std::lock_guard hold(mutex_);
                --pending_;
            }
            quiet_.notify_all();
        }
    }

    // guards pending_
    std::mutex mutex_;
    std::condition_variable quiet_;
    std::size_t pending_ = 0;
    // Declared last and so destroyed first, before the mutex, condition variable and count that
    // the loop uses.
    utils::QueueThread<std::vector<std::string>> lists_;
};

Stage& DIRECTORIES_CHANNEL() {
    static Stage stage;
    return stage;
}

}  // namespace

// Held through a pointer, so its address stays fixed for the threads that capture it. `threads`
// comes after `tasks` and is therefore destroyed first, while the queue still exists.
struct ChunkWorkers::State {
    utils::BlockingQueue<std::packaged_task<std::vector<FileImage>()>> tasks;
    std::vector<std::jthread> threads;
};

ChunkWorkers::ChunkWorkers(std::size_t threads) : state_(std::make_unique<State>()) {
    // At least one thread is started even for 0; otherwise queued tasks would never run and
    // waiting on their futures would block forever.
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
        // An exception thrown by a task is stored in its future by std::packaged_task, so it does
        // not end the worker thread.
        state_->threads.emplace_back([state = state_.get()](std::stop_token stop) {
            while (auto task = state->tasks.pop(stop)) (*task)();
        });
    }
}

// Closes the queue and asks all threads to stop before joining any, so they wind down together.
// clear() joins them, letting a running task finish, and only then does state_ go away with the
// tasks left in it.
ChunkWorkers::~ChunkWorkers() {
    state_->tasks.close();
    for (auto& thread : state_->threads) thread.request_stop();
    state_->threads.clear();
}

std::future<std::vector<FileImage>> ChunkWorkers::submit(std::function<std::vector<FileImage>()> task) {
    // The future has to be taken before the task is moved into the queue; afterwards `packaged` no
    // longer holds it.
    std::packaged_task<std::vector<FileImage>()> packaged(std::move(task));
    auto future = packaged.get_future();
    // A refused task is dropped here: its future reports the broken promise.
    (void)state_->tasks.push(std::move(packaged));
    return future;
}

std::size_t ChunkWorkers::size() const { return state_->threads.size(); }

// With 4 physical and 6 logical processors, 6 * 0.25 = 1.5 rounds up to 2 workers. 32 gives 8,
// capped at 4, and 0 is raised to 1.
std::size_t worker_count(std::uint32_t physical, std::uint32_t logical) {
    const auto larger = static_cast<float>(std::max(physical, logical));
    const auto quarter = static_cast<std::size_t>(std::ceil(larger * 0.25F));
    return std::min<std::size_t>(4, std::max<std::size_t>(1, quarter));
}

std::size_t worker_count() {
    const auto cpus = cpu_counts();
    return worker_count(cpus.physical, cpus.logical);
}

void run() { DIRECTORIES_CHANNEL().start(); }

// The thread is stopped first, since a pass under way still uses the pool that reset() closes.
void stop() {
    DIRECTORIES_CHANNEL().stop();
    PASS_CONNECTION().reset();
}

void reset() { DIRECTORIES_CHANNEL().drop_waiting(); }

utils::Result<database::Connection> pass_connection() { return PASS_CONNECTION().get(); }

bool wait_quiet(std::chrono::milliseconds timeout) { return DIRECTORIES_CHANNEL().wait_quiet(timeout); }

utils::Result<void> send(std::vector<std::string> dirs) {
    if (!DIRECTORIES_CHANNEL().push(std::move(dirs))) {
        utils::log::error(LOG_TARGET, "文件夹转发失败");
        return utils::Error("文件夹转发失败");
    }
    return utils::ok();
}

// For a row written at 1000, a change at 1000 or earlier gives Known and one at 1000.5 gives
// Rewritten: the file changed after its row was stored.
MetaHashState meta_hash_state(const std::string& meta_hash, double changed) {
    std::shared_lock hold(CACHES().metas_mutex);
    const auto found = CACHES().metas->find(meta_hash);
    if (found == CACHES().metas->end()) return MetaHashState::Unknown;
    return changed > found->second ? MetaHashState::Rewritten : MetaHashState::Known;
}

bool has_meta_hashes() {
    std::shared_lock hold(CACHES().metas_mutex);
    return !CACHES().metas->empty();
}

// Returns a copy, so the value stays valid after the lock is released and the cache is changed or
// cleared.
std::optional<std::string> cached_file_hash(const std::string& path) {
    std::shared_lock hold(CACHES().files_mutex);
    auto it = CACHES().files.find(path);
    if (it == CACHES().files.end()) return std::nullopt;
    return it->second;
}

namespace {

// The query runs before the lock is taken, so lookups wait only while rows are copied in. Rows
// without a path or hash are skipped.
utils::Result<void> load_file_hashes(database::Session& read_only, const std::string& analysed) {
    auto files = read_only.query("SELECT path, file_hash FROM images WHERE " + analysed);
    if (!files) return std::move(files).error();
    {
        std::unique_lock hold(CACHES().files_mutex);
        for (const auto& row : *files) {
            const auto* path = row.at(0).text();
            const auto* hash = row.at(1).text();
            if (path && hash) CACHES().files[*path] = *hash;
        }
    }
    utils::log::info(LOG_TARGET, "文件哈希缓存加载完成");
    return utils::ok();
}

// Adds the analysed rows' metadata hashes; `version` (none: always read) says what the reading
// connection sees, so that an unchanged database gives the set read last time without a query.
utils::Result<void> load_meta_hashes(database::Session& read_only, const std::string& analysed,
                                     const std::optional<database::ContentVersion>& version) {
    // Works in three steps: look for a reusable set under the shared lock, query with no lock held
    // if there is none, then publish under the exclusive lock.
    auto& caches = CACHES();
    std::shared_ptr<const MetaHashes> loaded;
    {
        std::shared_lock hold(caches.metas_mutex);
        if (version && caches.kept && caches.kept->version == *version &&
            caches.kept->analysed == analysed) {
            loaded = caches.kept->metas;
        }
    }
    // The query turns a Julian day into seconds since 1970: day 2440588.5 gives 1 * 86400 = 86400.
    // A row never updated falls back to its creation time.
    if (!loaded) {
        // A row without a readable time counts as written now.
        auto metas = read_only.query(
            "SELECT meta_hash, (julianday(COALESCE(updated_at, created_at)) - 2440587.5) * 86400.0 FROM images "
            "WHERE meta_hash IS NOT NULL AND " + analysed);
        if (!metas) return std::move(metas).error();
        auto read = std::make_shared<MetaHashes>();
        read->reserve(metas->size());
        for (const auto& row : *metas) {
            const auto* hash = row.at(0).text();
            if (!hash) continue;
            // No change time is greater than the largest double, so meta_hash_state reports such a
            // row as Known and never as Rewritten.
            const double written = row.at(1).number().value_or(std::numeric_limits<double>::max());
            auto [slot, fresh] = read->try_emplace(*hash, written);
            // Several rows can share a metadata hash, and the latest time wins: rows written at
            // 100 and 250 leave 250.
            if (!fresh) slot->second = std::max(slot->second, written);
        }
        loaded = std::move(read);
    }
    {
        std::unique_lock hold(caches.metas_mutex);
        // Must come before `loaded` is moved from below. It keeps only what this load read, not
        // the merged set, so it matches the database at that version. Without a version the
        // earlier kept set stays.
        if (version) caches.kept = HashCaches::Kept{*version, analysed, loaded};
        if (caches.metas->empty()) {
            caches.metas = std::move(loaded);
        } else {
            // Loads add to what is there: a copy, since the kept set is shared.
            auto merged = std::make_shared<MetaHashes>(*caches.metas);
            merged->insert(loaded->begin(), loaded->end());
            caches.metas = std::move(merged);
        }
    }
    utils::log::info(LOG_TARGET, "元数据哈希缓存加载完成");
    return utils::ok();
}

}  // namespace

// Passes no version, so the metadata rows are always queried and the kept set is left untouched.
utils::Result<void> load_hash_caches(const database::Connection& read_only) {
    auto lease = read_only.acquire();
    if (!lease) return std::move(lease).error();
    const auto analysed = analysed::condition_now();
    if (auto files = load_file_hashes(*lease, analysed); !files) return files;
    return load_meta_hashes(*lease, analysed, std::nullopt);
}

// Puts a new empty map in place rather than emptying the old one, which is const and may also be
// the kept set. The two locks are taken one after the other.
void clear_hash_caches() {
    {
        std::unique_lock hold(CACHES().metas_mutex);
        CACHES().metas = std::make_shared<const MetaHashes>();
    }
    std::unique_lock hold(CACHES().files_mutex);
    CACHES().files = {};
}

// Ok means finished or stopped, while an error means the pass could not use the database or build
// its caches. Images are counted and handed over only after all chunk tasks have been waited for.
utils::Result<void> process_images(const std::vector<std::string>& dirs, ChunkWorkers& workers,
                                   std::stop_token stop, const HandOver& hand_over) {
    utils::log::info(LOG_TARGET, "process_images 开始，目录数量: {}", dirs.size());
    const auto current = status::status();
    const bool running = current && current->running;
    utils::log::info(LOG_TARGET, "当前任务运行状态: {}", running);
    if (!running) {
        event::ExtractEvent::working().at(event::Stage::Scanning).send();
        utils::log::info(LOG_TARGET, "发送了 ExtractEvent");
    }
    status::count(0);
    // The model files present decide which rows count as analysed; looked up once per pass.
    const auto analysed = analysed::condition_now();
    auto read_only = PASS_CONNECTION().get();
    if (!read_only) return std::move(read_only).error();
    {
        // The lease ends with this block, so the connection is back in the pool during the long
        // folder walk and free for the later hash load.
        auto lease = read_only->acquire();
        if (!lease) return std::move(lease).error();
        // A mark left true (by a pass that never ended) is not written again.
        auto mark = database::items::kv::find_text("task_tracking", *lease);
        // A lookup that fails or yields anything but "true" leads to a write; if that write fails,
        // the pass fails.
        if (!mark || *mark != std::optional<std::string>("true")) {
            if (auto marked = status::kv_status(true, *lease); !marked) return marked;
        }
        utils::log::info(LOG_TARGET, "开始读取文件夹: {}", dirs.size());
        utils::log::info(LOG_TARGET, "正在获取数据库连接...");
        utils::log::info(LOG_TARGET, "数据库连接成功，开始加载缓存...");
        // Read before the rows. A commit by another connection in between then leaves the set
        // stored under the older version, and the next pass reads again instead of trusting it. If
        // the version cannot be read, the rows are always queried and not kept.
        auto version = lease->version_of_others();
        auto meta =
            load_meta_hashes(*lease, analysed, version ? std::optional(*version) : std::nullopt);
        if (!meta) return meta;
    }

    utils::log::info(LOG_TARGET, "开始处理目录...");
    std::vector<std::future<std::vector<FileImage>>> tasks;
    bool file_hashes_loaded = false;
    for (std::size_t i = 0; i < dirs.size(); ++i) {
        if (stop.stop_requested()) return utils::ok();
        utils::log::info(LOG_TARGET, "处理目录 {}/{}: {}", i + 1, dirs.size(), dirs[i]);
        // Taken anew for each folder, so the walk and the chunks of one folder share the same
        // settings.
        const auto settings = ScanSettings::from(config::cfg());
        const auto files = files_to_read(dirs[i], settings, stop);
        // The content hashes are only asked for files whose metadata hash is not known: a pass
        // over unchanged folders never reads them.
        if (!files.empty() && !file_hashes_loaded) {
            // Loaded before the chunks are submitted, so the cache is already filled when their
            // tasks start. The flag limits this to one load per pass, however many folders have
            // files to read.
            auto lease = read_only->acquire();
            if (!lease) return std::move(lease).error();
            if (auto loaded = load_file_hashes(*lease, analysed); !loaded) return loaded;
            file_hashes_loaded = true;
        }
        auto started = submit_chunks(files, settings.image_size_min, workers, stop);
        utils::log::info(LOG_TARGET, "目录 {} 生成了 {} 个处理任务", dirs[i], started.size());
        for (auto& task : started) tasks.push_back(std::move(task));
    }
    utils::log::info(LOG_TARGET, "所有目录处理完成，总任务数: {}", tasks.size());
    utils::log::info(LOG_TARGET, "等待所有处理任务完成...");

    std::vector<FileImage> collected;
    for (std::size_t j = 0; j < tasks.size(); ++j) {
        // Returning here does not wait for the unfinished chunks: futures from a packaged task do
        // not block when destroyed.
        if (stop.stop_requested()) return utils::ok();
        utils::log::info(LOG_TARGET, "等待任务 {}/{} 完成", j + 1, tasks.size());
        // get() rethrows what the task threw, or a broken promise if the task was dropped. Only
        // that chunk's images are missing from the pass; the other chunks still count.
        try {
            auto images = tasks[j].get();
            utils::log::info(LOG_TARGET, "任务 {} 完成了 {} 个文件", j + 1, images.size());
            collected.insert(collected.end(), images.begin(), images.end());
        } catch (...) {
            utils::log::warn(LOG_TARGET, "任务 {} 返回了错误", j + 1);
        }
    }
    utils::log::info(LOG_TARGET, "所有任务完成，总文件数: {}", collected.size());

    auto conn = database::connection();
    if (!conn) return utils::Error("数据库连接失败!");
    // Runs after all chunk tasks were waited for. The results are ignored, so a failed removal
    // does not fail the pass.
    if (utils::env::is_on("TESVANI_DELETE_MISSING")) {
        (void)database::items::images::Image::delete_missing(*conn);
        (void)database::items::faces::Face::delete_missing(*conn);
        (void)database::items::virtual_files::VirtualFile::delete_missing(*conn);
    }

    // The first file found with a content wins.
    std::vector<FileImage> unique;
    std::unordered_set<std::string> seen;
    // `collected` follows the order of submission, not of completion, so which duplicate wins does
    // not depend on the speed of the workers.
    for (auto& image : collected) {
        if (seen.insert(image.file_hash).second) unique.push_back(std::move(image));
    }
    // Nothing new: no content to filter against the analysed ones.
    if (!unique.empty()) (void)file_hashset::load(*read_only);
    std::vector<std::string> hashes;
    for (const auto& image : unique) hashes.push_back(image.file_hash);
    const auto fresh = file_hashset::filter(hashes);
    const std::unordered_set<std::string> kept(fresh.begin(), fresh.end());
    std::vector<FileImage> to_send;
    // Walks `unique` rather than `fresh`, which keeps the order in which the files were found.
    for (auto& image : unique) {
        if (kept.contains(image.file_hash)) to_send.push_back(std::move(image));
    }

    const auto total = static_cast<std::int32_t>(to_send.size());
    utils::log::info(LOG_TARGET, "准备发送 {} 个文件到特征处理队列", total);
    // The whole total is counted before the first batch leaves, since images of an early batch may
    // be finished while later batches are still being sent.
    status::count(total);
    // Rounds up: 450 images give (450 + 199) / 200 = 3 batches of 200, 200 and 50, and 0 images
    // give none. The end of the last batch is clamped to the size of the list.
    const std::size_t batches = (to_send.size() + BATCH - 1) / BATCH;
    std::int32_t sent = 0;
    std::int32_t failed = 0;
    for (std::size_t b = 0; b < batches; ++b) {
        std::vector<FileImage> batch(to_send.begin() + static_cast<std::ptrdiff_t>(b * BATCH),
                                     to_send.begin() + static_cast<std::ptrdiff_t>(std::min(to_send.size(), (b + 1) * BATCH)));
        const auto length = static_cast<std::int32_t>(batch.size());
        // Counts attempts, refused batches included. With 450 images and the second batch refused,
        // sent is 450, failed 200 and success 250.
        sent += length;
        utils::log::info(LOG_TARGET, "发送批次 {}/{}，包含 {} 个文件", b + 1, batches, length);
        auto queued = hand_over ? hand_over(std::move(batch)) : parallel::direct_cache::send(std::move(batch));
        if (!queued) {
            utils::log::error(LOG_TARGET, "图片信息发送失败: {}", queued.error().describe());
            failed += length;
            status::count(-length);
            utils::log::warn(LOG_TARGET, "批次 {} 发送失败", b + 1);
        } else {
            utils::log::info(LOG_TARGET, "批次 {} 发送成功", b + 1);
        }
    }
    const std::int32_t success = total - failed;
    utils::log::info(LOG_TARGET, "总任务数: {},已发送:{},  成功: {}, 失败: {}", total, sent, success, failed);

    // With nothing handed over, no analysed image will ever lower the counter, so this one call
    // ends the pass; without it the stage would keep waiting for idle.
    if (total == 0) {
        utils::log::info(LOG_TARGET, "没有找到任何图片，直接完成任务");
        utils::log::info(LOG_TARGET, "调用 take_counter 来完成任务");
        status::take_counter();
        utils::log::info(LOG_TARGET, "计数器已减少，任务完成");
    } else if (success == 0) {
        utils::log::warn(LOG_TARGET, "所有图片都处理失败，手动减少计数器 {} 次", total);
        for (std::int32_t k = 0; k < total; ++k) {
            status::take_counter();
            if (k % 10 == 0) utils::log::info(LOG_TARGET, "已手动减少计数器 {}/{}", k + 1, total);
        }
        utils::log::info(LOG_TARGET, "所有失败任务的计数器已减少");
    } else {
        utils::log::info(LOG_TARGET, "正常情况，等待图片处理完成后自动减少计数器");
    }
    utils::log::info(LOG_TARGET, "process_images 即将结束");
    return utils::ok();
}

}  // namespace tesvani::image_task::pool::common::preprocessing
