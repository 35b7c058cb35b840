#pragma once

#include "database/entity/images.h"
#include "database/items/images_query.h"
#include "utils/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tesvani::database {
class Connection;
}

// Periods of activity: the dates taken grouped into buckets of local time and clustered.
namespace tesvani::database::items::images {

//! One period: its first and last bucket as time texts, the start of each of its buckets, one
//! live image of the span and the number of live images in it.
struct TimeGroupItem {
    std::string begin;
    std::string end;
    std::vector<std::string> times;
    entity::images::Model image;
    std::uint64_t count = 0;
};

//! The granularity of `group_by`: "h" hours, "m" minutes, anything else days.
struct TimeUnit {
    std::string name;
    std::string format;
};
TimeUnit time_unit(const std::string& group_by);

//! Buckets the live dated images by `group_by` by each photo's own clock (the answer's texts
//! carry `hour_offset` whole hours as their offset), clusters the buckets' offsets (snapped to
//! `round_interval` when given) and answers one item per cluster, in time order. The filter's date range (both ends given) chooses the
//! buckets; the counts cover the whole span. Fails with the conversion's text on a bad round
//! interval while buckets exist; a failing bucket read gives no items.
utils::Result<std::vector<TimeGroupItem>> datetime_group(const Query& filter,
                                                         const std::string& group_by,
                                                         std::optional<std::int64_t> round_interval,
                                                         const Connection& conn, int hour_offset);

}  // namespace tesvani::database::items::images
