/*
 * Finds changes by comparing two listings of the watched trees. Watching a root records its files
 * as the baseline; a read that comes due lists all roots afresh, reports the differences and makes
 * the new listing the baseline. The caller times its reads by the next scan time, since there is
 * no descriptor to wait on.
 */
#include "image_task/watch.h"
#include "image_task/watch/backend.h"

#include <algorithm>
#include <map>
#include <set>

namespace tesvani::image_task::watch::backend {
namespace {

// Keeps the state of every file below the watched roots and compares a fresh one with it on
// each rescan.
class Polling final : public Source {
public:
    explicit Polling(std::chrono::milliseconds interval)
        : interval_(interval), last_scan_(Clock::now()) {}

    int fd() const override { return -1; }
    std::optional<Clock::time_point> next_scan() const override { return last_scan_ + interval_; }

    void watch(const std::string& root, Report&) override {
        if (!roots_.insert(root).second) return;
        // Files already there enter the baseline at once, so the next rescan does not report them
        // as created.
        scan(root, files_);
    }

    void unwatch(const std::string& root) override {
        if (roots_.erase(root) == 0) return;
        // The root has left the set by now, so files below another root stay. Dropping the rest
        // here keeps them from being reported as removed.
        std::erase_if(files_, [&](const auto& entry) { return !is_live(entry.first); });
    }

    void read(Report& report) override {
        if (Clock::now() < last_scan_ + interval_) return;
        std::map<std::string, FileState> now;
        for (const auto& root : roots_) scan(root, now);
        for (const auto& [path, state] : now) {
            const auto before = files_.find(path);
            if (before == files_.end()) {
                report.changes.push_back({Change::Kind::Create, path});
            } else if (!(before->second == state)) {
                report.changes.push_back({Change::Kind::Modify, path});
            }
        }
        for (const auto& [path, state] : files_) {
            if (!now.contains(path)) report.changes.push_back({Change::Kind::Remove, path});
        }
        files_ = std::move(now);
        // Counted from the end of the rescan: with a 30 s interval and a 5 s scan, scans start at
        // least 35 s apart.
        last_scan_ = Clock::now();
    }

private:
    bool is_live(const std::string& path) const {
        return std::any_of(roots_.begin(), roots_.end(),
                           [&](const std::string& root) { return is_under(path, root); });
    }

    static void scan(const std::string& root, std::map<std::string, FileState>& into) {
        walk(
            root, [](const std::string&) { return true; },
            [&](const std::string& file, const FileState& state) {
                into.insert_or_assign(file, state);
            });
    }

    std::chrono::milliseconds interval_;
    Clock::time_point last_scan_;
    std::set<std::string> roots_;
    std::map<std::string, FileState> files_;
};

}  // namespace

std::unique_ptr<Source> polling(std::chrono::milliseconds interval) {
    return std::make_unique<Polling>(interval);
}

}  // namespace tesvani::image_task::watch::backend
