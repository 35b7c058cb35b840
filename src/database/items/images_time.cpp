/*
 * Turns the dated live images into periods of activity. A grouped scan counts every bucket, and a
 * second one picks the buckets in the date range when both ends are given. The chosen keys become
 * numeric offsets, the offsets are clustered, and each cluster is mapped back to its keys to build
 * the texts, the sample image and the count. Keys and offsets correspond by position, and the full
 * bucket list must stay sorted for the binary search and the running sums.
 */
#include "database/items/images_time.h"

#include "database/connection.h"
#include "database/query/time_range.h"
#include "utils/timecluster.h"

#include <fmt/core.h>
#include <timeseries_cluster/timeseries_cluster.h>

#include <algorithm>
#include <deque>
#include <map>
#include <unordered_map>

namespace tesvani::database::items::images {
namespace {

// One bucket: its key, the number of live images in it and one of them.
struct Bucket {
    // Fixed-width digits with the largest unit first, so text order is time order: "20240131"
    // sorts before "20240201".
    std::string key;
    std::uint64_t count = 0;
    // The lowest image id in the bucket, which need not be its earliest photo.
    std::int64_t sample = 0;
};

// The buckets in key order; keys that the database cannot compute (unreadable dates) are
// skipped. Counting in the same pass keeps the route at one scan of the table.
utils::Result<std::vector<Bucket>> read_buckets(Session& session, const TimeUnit& unit,
                                                const std::optional<query::Condition>& condition,
                                                int /*hour_offset*/) {
    // Buckets of the photos' own clocks: the same in every time zone.
    std::string sql = fmt::format(
        "SELECT strftime('{}', {}) AS year, COUNT(*), MIN(id) "
        "FROM images WHERE date_time NOTNULL AND deleted_at IS NULL",
        unit.format, query::time_range::WALL_CLOCK);
    Params params;
    if (condition) {
        sql += " AND " + condition->sql;
        params = condition->params;
    }
    // `datetime_group` searches and sums the result by position, so it relies on this order.
    sql += " GROUP BY year ORDER BY year";
    auto rows = session.query(sql, params);
    if (!rows) return std::move(rows).error();
    std::vector<Bucket> out;
    for (const Row& row : *rows) {
        const std::string* key = row.at(0).text();
        if (key == nullptr) continue;
        out.push_back({*key, static_cast<std::uint64_t>(row.at(1).integer().value_or(0)),
                       row.at(2).integer().value_or(0)});
    }
    return out;
}

}  // namespace

// The name goes to the offset conversion and the format to strftime, so both must describe the
// same unit.
TimeUnit time_unit(const std::string& group_by) {
    if (group_by == "h") return {"hour", "%Y%m%d%H"};
    if (group_by == "m") return {"minute", "%Y%m%d%H%M"};
    return {"day", "%Y%m%d"};
}

utils::Result<std::vector<TimeGroupItem>> datetime_group(const Query& filter,
                                                         const std::string& group_by,
                                                         std::optional<std::int64_t> round_interval,
                                                         const Connection& conn, int hour_offset) {
    const TimeUnit unit = time_unit(group_by);
    std::optional<query::Condition> condition;
    // A range with only one end sets no condition, and every bucket is then chosen.
    if (filter.time_range.begin && filter.time_range.end) condition = filter.time_range.to_query();

    std::vector<TimeGroupItem> items;
    auto lease = conn.acquire();
    // A failed acquire answers an empty list as a success, just like a failed bucket read.
    if (!lease) return items;
    // Every live bucket (the spans count them all) and the buckets the date range chooses.
    auto all = read_buckets(*lease, unit, std::nullopt, hour_offset);
    if (!all) return items;
    std::vector<std::string> keys;
    if (condition) {
        auto chosen = read_buckets(*lease, unit, condition, hour_offset);
        if (!chosen) return items;
        for (auto& bucket : *chosen) keys.push_back(std::move(bucket.key));
    } else {
        // Copied, not moved: `bucket_at` still searches these keys in `all`.
        for (const auto& bucket : *all) keys.push_back(bucket.key);
    }

    // offsets[i] has to belong to keys[i]; the way back from a cluster to its keys depends on it.
    auto converted = utils::timecluster::auto_convert_with_custom_round(keys, unit.name, round_interval);
    if (auto* failure = std::get_if<std::string>(&converted)) return utils::Error(*failure);
    const auto& offsets = std::get<std::vector<std::int64_t>>(converted);
    const auto clusters = timeseries_cluster::timeseries_cluster(offsets, std::nullopt);

    // Members go back to their buckets by position: snapping may give several buckets one
    // offset, and each of them must stay in the answer.
    std::unordered_map<std::int64_t, std::deque<std::size_t>> positions;
    // Offsets 0, 0, 5 give 0 the positions 0 and 1, and 5 the position 2. A cluster listing 0
    // twice then takes keys[0] and keys[1].
    for (std::size_t i = 0; i < offsets.size(); ++i) positions[offsets[i]].push_back(i);

    // running[i] is the number of images before bucket i. Counts 3, 1, 4 give 0, 3, 4, 8, so the
    // last two buckets together hold 8 - 3 = 5.
    std::vector<std::uint64_t> running(all->size() + 1, 0);
    for (std::size_t i = 0; i < all->size(); ++i) running[i + 1] = running[i] + (*all)[i].count;
    auto bucket_at = [&](const std::string& key) {
        return std::lower_bound(all->begin(), all->end(), key,
                                [](const Bucket& b, const std::string& k) { return b.key < k; });
    };

    const auto offset = static_cast<std::int8_t>(hour_offset);
    for (const auto& cluster : clusters) {
        std::vector<std::string> group;
        for (std::int64_t value : cluster) {
            auto& queue = positions[value];
            // Calling front() on an empty deque is undefined, so a value with no position left is
            // passed over.
            if (queue.empty()) continue;
            group.push_back(keys[queue.front()]);
            queue.pop_front();
        }
        if (group.empty()) continue;
        // After sorting, the front and back keys bound the period whatever order the cluster came
        // in.
        std::sort(group.begin(), group.end());
        TimeGroupItem item;
        auto begin = i_to_time_utc(group.front(), false, offset);
        auto end = i_to_time_utc(group.back(), true, offset);
        if (!begin || !end) continue;
        item.begin = std::move(*begin);
        item.end = std::move(*end);
        for (const auto& key : group) {
            auto start = i_to_time_utc(key, false, offset);
            // A key that fails to convert here is missing from `times` only, whereas a failed
            // begin or end above drops the whole period.
            if (start) item.times.push_back(std::move(*start));
        }
        const auto first = bucket_at(group.front());
        const auto last = bucket_at(group.back());
        // lower_bound gives the first key not less than the one sought, so equality must be
        // checked before the bucket's sample is used.
        if (first == all->end() || first->key != group.front()) continue;
        auto row = lease->query_one(
            "SELECT " + entity::images::select_list() + " FROM images WHERE id = ?", {first->sample});
        // A failed query or a row that is gone skips this period without failing the answer.
        if (!row || !*row) continue;
        auto image = entity::images::from_row(**row);
        if (!image) continue;
        item.image = std::move(*image);
        // One past the last bucket: a last bucket at index 4 gives 5, and running[5] includes
        // bucket 4.
        const auto stop = last == all->end() ? all->size() : static_cast<std::size_t>(last - all->begin()) + 1;
        // Covers every bucket between the two ends, also those that the cluster or the date range
        // left out.
        item.count = running[stop] - running[static_cast<std::size_t>(first - all->begin())];
        items.push_back(std::move(item));
    }
    return items;
}

}  // namespace tesvani::database::items::images
