/*
 * Keeps the list of paths to scan and feeds it to the pool. Paths gather through set; run takes a
 * copy, adds the library folders if asked, passes the whole to pool::update and then strikes the
 * copied paths off the list. The list sits behind a reader-writer lock that is not held during the
 * database read or the update, so paths can be recorded meanwhile.
 */
#include "image_task/scaner.h"

#include "database/connection.h"
#include "database/database.h"
#include "image_task/pool/pool.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace tesvani::image_task::scaner {
namespace {

class Targets {
public:
    std::vector<std::string> get() const {
        std::shared_lock hold(mutex_);
        return paths_;
    }
    void set(const std::vector<std::string>& paths) {
        std::unique_lock hold(mutex_);
        paths_.insert(paths_.end(), paths.begin(), paths.end());
        // Fewer than two paths cannot hold a duplicate. Sorting comes first because unique only
        // collapses equal neighbours.
        if (paths_.size() >= 2) {
            std::sort(paths_.begin(), paths_.end());
            paths_.erase(std::unique(paths_.begin(), paths_.end()), paths_.end());
        }
    }
    void clear() {
        std::unique_lock hold(mutex_);
        paths_.clear();
    }
    // Removes one occurrence of each taken path; paths recorded since stay for the next pass.
    void remove(const std::vector<std::string>& taken) {
        std::unique_lock hold(mutex_);
        for (const auto& path : taken) {
            // A path may be missing by now, for instance after clear, and is then passed over.
            auto it = std::find(paths_.begin(), paths_.end(), path);
            if (it != paths_.end()) paths_.erase(it);
        }
    }

private:
    // guards paths_
    mutable std::shared_mutex mutex_;
    std::vector<std::string> paths_;
};

Targets& TARGETS() {
    static Targets targets;
    return targets;
}

// Gives an empty list when the database cannot be opened or the query fails; rows whose path is
// not text are left out.
std::vector<std::string> folder_paths() {
    std::vector<std::string> paths;
    auto pool = database::readonly();
    if (!pool) return paths;
    // Every row, soft-deleted ones too: the library folders as the user added them.
    auto rows = pool->query("SELECT path FROM folders");
    if (rows) {
        for (const auto& row : *rows) {
            if (const auto* path = row.at(0).text()) paths.push_back(*path);
        }
    }
    (void)pool->close();
    return paths;
}

}  // namespace

std::vector<std::string> get() { return TARGETS().get(); }
void set(const std::vector<std::string>& paths) { TARGETS().set(paths); }
void clear() { TARGETS().clear(); }

void run(bool all) {
    // Kept apart from `targets`, which is moved away below, to know what to remove afterwards.
    const auto recorded = get();
    auto targets = recorded;
    if (all) {
        auto folders = folder_paths();
        targets.insert(targets.end(), folders.begin(), folders.end());
    }
    (void)pool::update(std::move(targets));
    // Runs whatever the update answered. With a and b taken and c recorded meanwhile, c is what
    // remains.
    TARGETS().remove(recorded);
}

}  // namespace tesvani::image_task::scaner
