#include "database/id_ranges.h"

#include "database/connection.h"
#include "utils/parallel.h"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

namespace tesvani::database {
namespace {

// Pages each reader caches during a walk: enough for the interior pages its ranges pass again.
constexpr std::int64_t WALK_CACHE_PAGES = 256;

}  // namespace

std::pair<std::int64_t, std::int64_t> IdRanges::bounds(std::size_t i) const {
    const std::int64_t from = low + static_cast<std::int64_t>(i) * width;
    const std::int64_t to =
        from > std::numeric_limits<std::int64_t>::max() - width ? std::numeric_limits<std::int64_t>::max() : from + width;
    return {from, to};
}

IdRanges span_ranges(std::int64_t low, std::int64_t high, std::int64_t min_width,
                     std::size_t max_ranges) {
    IdRanges out;
    // Unsigned: the span of the widest rowids does not fit a signed integer.
    auto span = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low) + 1;
    if (span == 0) span = std::numeric_limits<std::uint64_t>::max();  // every rowid there is
    const std::uint64_t ranges = std::max<std::uint64_t>(max_ranges, 1);
    const auto width = std::max<std::uint64_t>({static_cast<std::uint64_t>(std::max<std::int64_t>(min_width, 1)),
                                                span / ranges + (span % ranges != 0 ? 1 : 0)});
    out.low = low;
    out.width = static_cast<std::int64_t>(std::min<std::uint64_t>(width, std::numeric_limits<std::int64_t>::max()));
    out.count = static_cast<std::size_t>(span / width + (span % width != 0 ? 1 : 0));
    return out;
}

utils::Result<IdRanges> id_ranges(const Connection& conn, std::string_view table,
                                  std::int64_t min_width, std::size_t max_ranges) {
    auto row = conn.query_one(fmt::format("SELECT min(rowid), max(rowid) FROM {}", table));
    if (!row) return std::move(row).error().context(fmt::format("id span of {}", table));
    IdRanges out;
    if (!*row) return out;
    const auto low = (*row)->at(0).integer();
    const auto high = (*row)->at(1).integer();
    if (!low || !high) return out;  // no rows
    return span_ranges(*low, *high, min_width, max_ranges);
}

utils::Result<void> walk_id_ranges(const Connection& conn, const IdRanges& ranges, std::string_view sql,
                                   std::size_t readers,
                                   const std::function<utils::Result<void>(std::size_t, const RowView&)>& visit,
                                   const std::function<bool()>& stop,
                                   const std::function<void(std::size_t)>& done) {
    if (ranges.count == 0) return utils::ok();
    std::vector<Lease> leases;
    const std::size_t wanted = std::clamp<std::size_t>(std::min(readers, ranges.count), 1, utils::parallel::thread_count());
    auto first = conn.acquire();
    if (!first) return std::move(first).error();
    leases.push_back(std::move(*first));
    // Only connections that are free now: waiting for more could stall two walks on each other.
    while (leases.size() < wanted) {
        auto more = conn.try_acquire();
        if (!more || !*more) break;  // the ones there are will do
        leases.push_back(std::move(**more));
    }
    // A walk reads each page once. With the pool's large page cache every reader's cache would
    // grow by tens of megabytes, one page-sized heap step at a time (each step stalls the other
    // readers' page faults), only to be released at the end; a small cache recycles its pages.
    std::vector<std::int64_t> cache_pages;
    for (auto& lease : leases) {
        auto pages = lease.query_value("PRAGMA cache_size");
        cache_pages.push_back(pages && *pages ? (*pages)->integer().value_or(WALK_CACHE_PAGES) : WALK_CACHE_PAGES);
        (void)lease.execute_batch(fmt::format("PRAGMA cache_size = {}", WALK_CACHE_PAGES));
    }
    std::atomic<std::size_t> next{0};
    std::atomic<bool> ended{false};
    std::mutex failure_mutex;
    std::optional<utils::Error> failure;  // guarded by failure_mutex
    // Each reader takes the next range until none is left, so a reader held up by the
    // scheduler delays the walk by one range at most.
    utils::parallel::for_each_chunk(leases.size(), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t reader = begin; reader < end; ++reader) {
            for (;;) {
                if (ended.load()) return;
                if (stop && stop()) {
                    ended.store(true);
                    return;
                }
                const std::size_t range = next.fetch_add(1);
                if (range >= ranges.count) break;
                const auto [from, to] = ranges.bounds(range);
                auto walked = leases[reader].for_each_view(
                    sql, {from, to}, [&](const RowView& row) { return visit(range, row); });
                if (!walked) {
                    std::lock_guard hold(failure_mutex);
                    if (!failure) failure = std::move(walked).error();
                    ended.store(true);
                    return;
                }
                if (done) done(range);
            }
        }
    });
    // Each reader cached the pages of its ranges; kept, they would stay resident in the idle
    // pool for every connection the walk used.
    for (std::size_t i = 0; i < leases.size(); ++i) {
        (void)leases[i].execute_batch(fmt::format("PRAGMA cache_size = {}", cache_pages[i]));
        leases[i].release_memory();
    }
    if (failure) return std::move(*failure);
    return utils::ok();
}

}  // namespace tesvani::database
