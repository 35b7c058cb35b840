/*
 * Turns kernel notifications into file changes, with one watch on each folder because inotify does
 * not reach below the folder it is given. Watching a root walks its tree and adds the watches;
 * reading drains the queue and maps each event's descriptor back to a folder path to name the
 * file. Folder events change the set of watches in queue order, so a renamed folder loses its old
 * watches before it gains new ones. Two maps tie descriptors and paths together and must change as
 * a pair.
 */
#include "image_task/watch.h"
#include "image_task/watch/backend.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include <sys/inotify.h>
#include <unistd.h>

namespace tesvani::image_task::watch::backend {
namespace {
namespace fs = std::filesystem;

// Links are followed (no IN_DONT_FOLLOW); IN_ONLYDIR keeps a folder swapped for a file out.
constexpr std::uint32_t MASK = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                               IN_MOVED_TO | IN_DELETE | IN_ONLYDIR;

class Inotify final : public Source {
public:
    Inotify(int fd, std::optional<std::size_t> max_watches) : fd_(fd), max_watches_(max_watches) {}
    ~Inotify() override { ::close(fd_); }

    int fd() const override { return fd_; }
    std::optional<Clock::time_point> next_scan() const override { return std::nullopt; }

    void watch(const std::string& root, Report& report) override {
        if (!roots_.insert(root).second) return;
        // Files already present are not reported: only what happens from now on counts as a
        // change.
        add_tree(root, report, false);
    }

    void unwatch(const std::string& root) override {
        if (roots_.erase(root) == 0) return;
        // The root is erased first, so the live check sees only the others: with /p and /p/a
        // watched, unwatching /p/a removes nothing.
        for (auto it = by_path_.begin(); it != by_path_.end();) {
            if (is_under(it->first, root) && !is_live(it->first)) {
                // A folder already gone has lost its watch with it; the call then fails harmlessly.
                ::inotify_rm_watch(fd_, it->second);
                by_wd_.erase(it->second);
                it = by_path_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void read(Report& report) override {
        alignas(inotify_event) std::array<char, 64 * 1024> buffer;
        while (true) {
            const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                // The descriptor is non-blocking, so these two codes mean the queue is drained,
                // the normal way out.
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    report.errors.push_back(
                        fmt::format("read notifications: {}", std::strerror(errno)));
                }
                return;
            }
            if (n == 0) return;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                handle(*event, report);
            }
        }
    }

private:
    bool is_live(const std::string& path) const {
        return std::any_of(roots_.begin(), roots_.end(),
                           [&](const std::string& root) { return is_under(path, root); });
    }

    // Adds a watch to each folder of the tree; for a folder that appeared after its parent was
    // watched, the files already in it are reported, since they came before its watch did.
    void add_tree(const std::string& top, Report& report, bool report_files) {
        walk(
            top, [&](const std::string& folder) { return add_one(folder, report); },
            [&](const std::string& file, const FileState&) {
                if (report_files) report.changes.push_back({Change::Kind::Create, file});
            });
    }

    bool add_one(const std::string& folder, Report& report) {
        // False also stops the walk here, so a folder met twice, by the walk of its new parent and
        // by its own queued event, has its files reported once.
        if (by_path_.contains(folder)) return false;
        if (max_watches_ && by_wd_.size() >= *max_watches_) {
            report.over_limit.push_back(folder);
            return false;
        }
        const int wd = ::inotify_add_watch(fd_, folder.c_str(), MASK);
        if (wd < 0) {
            // ENOSPC is the kernel's own watch limit; other failures, such as a folder that has
            // just vanished, are skipped silently.
            if (errno == ENOSPC) report.over_limit.push_back(folder);
            return false;
        }
        // The same folder through another path (a link): its events already arrive once.
        if (by_wd_.contains(wd)) return false;
        by_wd_.emplace(wd, folder);
        by_path_.emplace(folder, wd);
        return true;
    }

    void forget_tree(const std::string& top) {
        for (auto it = by_path_.lower_bound(top);
             it != by_path_.end() && it->first.starts_with(top);) {
            // The shared prefix is not enough: for /p/a the range also holds /p/a-b, which sorts
            // before /p/a/x, so it is stepped over rather than ending the loop.
            if (is_under(it->first, top)) {
                ::inotify_rm_watch(fd_, it->second);
                by_wd_.erase(it->second);
                it = by_path_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void handle(const inotify_event& event, Report& report) {
        if (event.mask & IN_Q_OVERFLOW) {
            report.errors.push_back("too many changes at once, some were not seen");
            return;
        }
        const auto found = by_wd_.find(event.wd);
        // Events queued before a watch was removed still arrive; their descriptor is unknown by
        // now.
        if (found == by_wd_.end()) return;
        if (event.mask & IN_IGNORED) {
            // The kernel has dropped this watch. The path entry goes first, as its key is read
            // from the other one.
            by_path_.erase(found->second);
            by_wd_.erase(found);
            return;
        }
        if (event.len == 0) return;
        const std::string path = (fs::path(found->second) / event.name).string();
        if (event.mask & IN_ISDIR) {
            // A moved folder keeps its kernel watch; left in place, it would yield the same
            // descriptor under the new path, and the folder would be taken for a duplicate.
            if (event.mask & (IN_MOVED_FROM | IN_DELETE)) forget_tree(path);
            if ((event.mask & (IN_CREATE | IN_MOVED_TO)) && is_live(path))
                add_tree(path, report, true);
            return;
        }
        Change::Kind kind = Change::Kind::Modify;
        if (event.mask & (IN_CREATE | IN_MOVED_TO)) kind = Change::Kind::Create;
        // A rename between watched folders gives Remove for the old path and Create for the new.
        if (event.mask & (IN_DELETE | IN_MOVED_FROM)) kind = Change::Kind::Remove;
        report.changes.push_back({kind, path});
    }

    int fd_;
    std::optional<std::size_t> max_watches_;
    std::set<std::string> roots_;
    std::map<int, std::string> by_wd_;
    std::map<std::string, int> by_path_;
};

}  // namespace

utils::Result<std::unique_ptr<Source>> inotify(std::optional<std::size_t> max_watches) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return utils::Error(fmt::format("inotify_init1: {}", std::strerror(errno)));
    return std::unique_ptr<Source>(std::make_unique<Inotify>(fd, max_watches));
}

}  // namespace tesvani::image_task::watch::backend
