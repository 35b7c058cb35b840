/*
 * Holds a process-wide set of content hashes behind one mutex. `load` seeds it from the analysed
 * rows, `filter` claims new hashes before analysis, and `clear` makes every hash claimable again.
 */
#include "image_task/pool/file_hashset.h"

#include "database/connection.h"
#include "database/database.h"
#include "image_task/pool/analysed.h"

#include <mutex>
#include <unordered_set>

namespace tesvani::image_task::pool::file_hashset {
namespace {

struct Cell {
    // guards hashes
    std::mutex mutex;
    std::unordered_set<std::string> hashes;
};

Cell& MOMERY_DB() {
    static Cell cell;
    return cell;
}

}  // namespace

utils::Result<void> load(const database::Connection& read_only) {
    auto rows = read_only.query("SELECT DISTINCT file_hash FROM images WHERE file_hash IS NOT NULL AND " +
                                analysed::condition_now());
    if (!rows) return std::move(rows).error();
    // Taken after the query has answered, so callers of `filter` don't wait for the database.
    std::lock_guard hold(MOMERY_DB().mutex);
    for (const auto& row : *rows) {
        if (const auto* hash = row.at(0).text()) MOMERY_DB().hashes.insert(*hash);
    }
    return utils::ok();
}

utils::Result<void> load() {
    auto pool = database::readonly();
    if (!pool) return std::move(pool).error();
    auto loaded = load(*pool);
    (void)pool->close();
    return loaded;
}

std::vector<std::string> filter(const std::vector<std::string>& hashes) {
    std::vector<std::string> kept;
    std::lock_guard hold(MOMERY_DB().mutex);
    for (const auto& hash : hashes) {
        // `second` is false for a hash already held, including a repeat within the same call: {a,
        // b, a} on an empty set gives {a, b}.
        if (MOMERY_DB().hashes.insert(hash).second) kept.push_back(hash);
    }
    return kept;
}

void clear() {
    std::lock_guard hold(MOMERY_DB().mutex);
    MOMERY_DB().hashes.clear();
}

}  // namespace tesvani::image_task::pool::file_hashset
