/*
 * Watches the library folders and passes on the folders whose pictures changed. One thread per
 * watcher sleeps in poll until the source has events, a message arrives or a deadline comes; it
 * applies the messages, turns file changes into a set of pending folders and hands that set to the
 * sink once it has settled. `update` callers reach the thread through a bounded queue under a
 * mutex and an eventfd that wakes it. `run` and `stop` swap the process-wide watcher, and
 * destroying a watcher joins its thread after a last flush.
 */
#include "image_task/watch.h"

#include "config/config.h"
#include "database/database.h"
#include "database/items/folders.h"
#include "event/event.h"
#include "image_task/watch/backend.h"
#include "utils/dir/walker.h"
#include "utils/env.h"
#include "utils/log.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tesvani::image_task::watch {
namespace {
namespace fs = std::filesystem;
using backend::Clock;

constexpr std::string_view LOG_TARGET = "tesvani_lib::image_task::watch";
constexpr std::size_t QUEUE_CAPACITY = 1024;
constexpr std::size_t LISTED_UNWATCHED = 20;

// The path as a quoted literal: special characters escaped, so a log line stays one line.
std::string quote_path(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Written by `update` to wake the thread out of poll().
class EventFd {
public:
    EventFd() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~EventFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    EventFd(const EventFd&) = delete;
    EventFd& operator=(const EventFd&) = delete;
    int fd() const { return fd_; }
    void signal() const {
        const std::uint64_t one = 1;
        (void)!::write(fd_, &one, sizeof one);
    }
    void drain() const {
        std::uint64_t count = 0;
        (void)!::read(fd_, &count, sizeof count);
    }

private:
    int fd_;
};

}  // namespace

// Compares whole path parts: "/pics/a" is under "/pics" and under "/pics/", while "/pics2/a" is
// not, since the character after the prefix is "2". A folder counts as under itself.
bool is_under(std::string_view path, std::string_view folder) {
    while (folder.size() > 1 && folder.ends_with('/')) folder.remove_suffix(1);
    if (!path.starts_with(folder)) return false;
    if (path.size() == folder.size() || folder == "/") return true;
    return path[folder.size()] == '/';
}

// True when the owner, the group or others have a read bit, so mode 0400 passes and 0300 does not;
// the user the process runs as isn't compared. False when `stat` fails.
bool has_read_permission(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0444) != 0;
}

Watcher::Options Watcher::Options::current(std::vector<std::string> folders, Sink sink) {
    Options options;
    options.folders = std::move(folders);
    options.extensions = utils::dir::walker::prepare_extensions(config::cfg().formats());
    options.sink = std::move(sink);
    options.polling = utils::env::get("TESVANI_NO_STD_FS").has_value();
    return options;
}

struct Watcher::Impl {
    Options options;
    std::unique_ptr<backend::Source> source;
    EventFd wake;

    // The message queue between `update` callers and the thread.
    std::mutex mutex;
    std::condition_variable room;
    std::deque<WatchTarget> queue;  // guarded by mutex
    bool stopping = false;          // guarded by mutex
    bool started = false;           // guarded by mutex
    std::condition_variable started_cv;

    // Owned by the thread.
    std::vector<std::string> roots;
    std::set<std::string> pending;
    // When `pending` went from empty to filled, not the time of the latest change.
    std::optional<Clock::time_point> pending_since;
    std::optional<Clock::time_point> last_flush;
    bool limit_logged = false;

    // Declared last, so it is destroyed, and joined, before the fields its body uses.
    std::jthread thread;

    void body();
    void start_roots();
    void take_messages(bool& stop);
    void apply(const WatchTarget& target);
    void watch_root(const std::string& path, backend::Report& report);
    void absorb(backend::Report& report);
    std::optional<Clock::time_point> flush_due() const;
    void flush();
    bool is_live(const std::string& path) const;
};

bool Watcher::Impl::is_live(const std::string& path) const {
    return std::any_of(roots.begin(), roots.end(),
                       [&](const std::string& root) { return is_under(path, root); });
}

// Adding a folder again calls the source again but lists the root once.
void Watcher::Impl::watch_root(const std::string& path, backend::Report& report) {
    source->watch(path, report);
    if (std::find(roots.begin(), roots.end(), path) == roots.end()) roots.push_back(path);
}

void Watcher::Impl::start_roots() {
    backend::Report report;
    for (const auto& path : options.folders) {
        if (has_read_permission(path)) {
            utils::log::info(LOG_TARGET, "监听文件夹: {}", quote_path(path));
            watch_root(path, report);
        } else {
            utils::log::warn(LOG_TARGET, "没有读取权限: {}", quote_path(path));
        }
    }
    absorb(report);
}

// A new root is listed before `absorb` runs, because `absorb` drops changes outside the listed
// roots. An added folder that is missing or unreadable at this moment is ignored.
void Watcher::Impl::apply(const WatchTarget& target) {
    backend::Report report;
    if (target.kind == WatchTarget::Kind::Add) {
        if (!exists(target.path) || !has_read_permission(target.path)) return;
        watch_root(target.path, report);
    } else {
        // A removed library folder stops counting at once, whether or not it is still on disk.
        std::erase(roots, target.path);
        source->unwatch(target.path);
    }
    absorb(report);
}

// Swaps the whole queue out and applies it after the mutex is released, so callers of `update`
// don't wait while the source sets up a folder. Messages taken together with a stop are still
// applied.
void Watcher::Impl::take_messages(bool& stop) {
    std::deque<WatchTarget> taken;
    {
        std::lock_guard hold(mutex);
        taken.swap(queue);
        stop = stopping;
    }
    room.notify_all();
    for (const auto& target : taken) apply(target);
}

// Keeps the changed image files' folders that lie under a live library folder.
void Watcher::Impl::absorb(backend::Report& report) {
    for (const auto& error : report.errors) std::printf("watch error: %s\n", error.c_str());
    if (!report.errors.empty()) std::fflush(stdout);

    if (!report.over_limit.empty()) {
        // Once per watcher: past the limit, every new folder would log again.
        if (!limit_logged) {
            limit_logged = true;
            std::string listed;
            for (std::size_t i = 0; i < report.over_limit.size() && i < LISTED_UNWATCHED; ++i) {
                if (i > 0) listed += ", ";
                listed += quote_path(report.over_limit[i]);
            }
            if (report.over_limit.size() > LISTED_UNWATCHED) {
                listed += fmt::format(" and {} more", report.over_limit.size() - LISTED_UNWATCHED);
            }
            utils::log::warn(LOG_TARGET,
                             "folder watch limit reached (fs.inotify.max_user_watches), not "
                             "watched: {}",
                             listed);
        } else {
            utils::log::debug(LOG_TARGET, "folder watch limit: {} more folders not watched",
                              report.over_limit.size());
        }
    }

    std::set<std::string> folders;
    std::set<std::string_view> seen;  // a file being written reports many changes at once
    for (const auto& change : report.changes) {
        if (!seen.insert(change.path).second) continue;
        // A vanished file is not recorded: only files that exist now name their folder.
        if (!utils::dir::walker::has_accepted_extension(fs::path(change.path).filename().native(),
                                                        options.extensions)) {
            continue;
        }
        if (!is_regular_file(change.path)) continue;
        const auto parent = fs::path(change.path).parent_path();
        if (parent.empty()) continue;
        std::string folder = parent.generic_string();
        if (is_live(folder)) folders.insert(std::move(folder));
    }
    if (folders.empty()) return;
    // Set only when the set was empty, so a steady stream of changes can't push the flush back for
    // ever.
    if (pending.empty()) pending_since = Clock::now();
    pending.merge(folders);
}

// Due once the oldest pending change is `settle` old, and never sooner than `settle` after
// the last flush.
std::optional<Clock::time_point> Watcher::Impl::flush_due() const {
    if (pending.empty() || !pending_since) return std::nullopt;
    // With a settle time of 5 s, changes at 12 s and 15 s are due at 17 s.
    auto due = *pending_since + options.settle;
    if (last_flush) due = std::max(due, *last_flush + options.settle);
    return due;
}

void Watcher::Impl::flush() {
    std::vector<std::string> changed;
    for (auto& path : pending) {
        // Checked again, as a root may have been removed after the change was recorded.
        if (is_live(path)) changed.push_back(path);
    }
    // Emptied before the sink runs, so changes handed to a sink that throws are not offered again.
    pending.clear();
    pending_since.reset();
    if (changed.empty()) return;
    event::publish("watch", nlohmann::json());
    last_flush = Clock::now();
    if (!options.sink) return;
    try {
        // Runs on the watcher thread: no message or change is handled until it returns, and an
        // exception that got out would end the process.
        options.sink(std::move(changed));
    } catch (const std::exception& e) {
        utils::log::error(LOG_TARGET, "bug: the watch sink threw: {}", e.what());
    } catch (...) {
        utils::log::error(LOG_TARGET, "bug: the watch sink threw");
    }
}

void Watcher::Impl::body() {
    start_roots();
    {
        std::lock_guard hold(mutex);
        started = true;
    }
    started_cv.notify_all();
    bool stop = false;
    while (!stop) {
        std::optional<Clock::time_point> deadline = flush_due();
        if (auto scan = source->next_scan(); scan && (!deadline || *scan < *deadline))
            deadline = scan;
        int timeout = -1;
        if (deadline) {
            // Rounded up: 0.4 ms left becomes 1 ms, where rounding down to 0 would make the loop
            // spin until the deadline.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            // A deadline already past gives 0; one further off than a minute gives 60000, and the
            // loop then works out the rest anew.
            timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
        }
        pollfd fds[2] = {{wake.fd(), POLLIN, 0}, {source->fd(), POLLIN, 0}};
        // A source without a descriptor is left out of the poll and is read whenever the poll
        // returns, at the latest when the timeout runs out.
        const nfds_t count = source->fd() >= 0 ? 2 : 1;
        // Drained before the queue is taken: a message that comes in between leaves the counter
        // set, so the next poll returns at once. In the other order its wake-up could be lost.
        if (::poll(fds, count, timeout) > 0 && (fds[0].revents & POLLIN)) wake.drain();

        take_messages(stop);
        backend::Report report;
        source->read(report);
        absorb(report);
        // Messages that came in while reading count before the flush decides what is live.
        take_messages(stop);
        if (auto due = flush_due(); due && Clock::now() >= *due) flush();
    }
    // Changes that had not settled yet are handed over now rather than dropped.
    flush();
}

Watcher::Watcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

utils::Result<std::unique_ptr<Watcher>> Watcher::start(Options options) {
    auto impl = std::make_unique<Impl>();
    if (impl->wake.fd() < 0) {
        return utils::Error(fmt::format("eventfd: {}", std::strerror(errno)));
    }
    if (options.polling) {
        impl->source = backend::polling(options.poll_interval);
    } else {
        auto source = backend::inotify(options.max_watches);
        if (!source) return std::move(source).error().context("create the folder watcher");
        impl->source = std::move(*source);
    }
    impl->options = std::move(options);
    // Started last, as the body uses `source` and `options` at once. The raw pointer stays good
    // because only the `unique_ptr` moves, not the `Impl`.
    impl->thread = std::jthread([raw = impl.get()] { raw->body(); });
    return std::unique_ptr<Watcher>(new Watcher(std::move(impl)));
}

// Sets the flag under the mutex so an `update` about to wait can't miss it, frees blocked callers,
// wakes the thread and joins it. The thread still applies queued messages and flushes.
Watcher::~Watcher() {
    {
        std::lock_guard hold(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->room.notify_all();
    impl_->wake.signal();
    if (impl_->thread.joinable()) impl_->thread.join();
}

// Blocks while 1024 messages wait, and drops the message once the watcher is stopping.
void Watcher::update(WatchTarget target) {
    {
        std::unique_lock hold(impl_->mutex);
        impl_->room.wait(hold,
                         [&] { return impl_->stopping || impl_->queue.size() < QUEUE_CAPACITY; });
        if (impl_->stopping) return;
        impl_->queue.push_back(std::move(target));
    }
    impl_->wake.signal();
}

void Watcher::wait_started() {
    std::unique_lock hold(impl_->mutex);
    impl_->started_cv.wait(hold, [&] { return impl_->started; });
}

namespace {

// The process-wide watcher. Left to the end of the process on purpose: joining its thread
// from a static destructor would flush into modules already torn down.
struct Running {
    std::shared_mutex lock;
    std::unique_ptr<Watcher> watcher;  // guarded by lock
};

Running& RUNNING() {
    static auto* cell = new Running;
    return *cell;
}

}  // namespace

// The shared lock is held through the call, so the watcher can't be swapped out and destroyed
// during it. Without a running watcher the message is dropped.
void WatchTarget::update() && {
    auto& running = RUNNING();
    std::shared_lock hold(running.lock);
    if (running.watcher) running.watcher->update(std::move(*this));
}

utils::Result<void> run(Sink sink) {
    std::vector<std::string> folders;
    {
        auto pool = database::readonly();
        if (!pool)
            return std::move(pool).error().context("open the database for the folder watcher");
        // A failed read starts the watcher with nothing watched; added folders still come.
        if (auto lease = pool->acquire()) {
            if (auto paths = database::items::folders::Folder::live_paths(*lease))
                folders = std::move(*paths);
        }
    }
    // Started before the old one is replaced, so a failure leaves the old one running.
    auto watcher = Watcher::start(Watcher::Options::current(std::move(folders), std::move(sink)));
    if (!watcher) return std::move(watcher).error();
    // Declared outside the block, so the old watcher is joined after the lock is released; its
    // last flush may take time, and `WatchTarget::update` callers need the lock.
    std::unique_ptr<Watcher> previous;
    {
        auto& running = RUNNING();
        std::unique_lock hold(running.lock);
        previous = std::exchange(running.watcher, std::move(*watcher));
    }
    return utils::ok();
}

// Does nothing without a watcher. Otherwise the thread is joined as `previous` goes out of scope,
// after the lock is released, so that watcher's sink is not called again once this returns.
void stop() {
    std::unique_ptr<Watcher> previous;
    {
        auto& running = RUNNING();
        std::unique_lock hold(running.lock);
        previous = std::move(running.watcher);
    }
}

}  // namespace tesvani::image_task::watch
