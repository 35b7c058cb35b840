#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// Conversions around the clustering of time buckets ("%Y%m%d", "%Y%m%d%H", "%Y%m%d%H%M" texts).
namespace tesvani::utils::timecluster {

//! Offsets of the bucket texts from the first one in `unit` ("day", "hour", "minute"),
//! optionally moved to multiples of `round`; an error text on a bad bucket, unit or interval.
std::variant<std::vector<std::int64_t>, std::string> auto_convert_with_custom_round(
    const std::vector<std::string>& dates, const std::string& unit, std::optional<std::int64_t> round);

//! The bucket texts of each cluster's values ("UNKNOWN(v)" for a value without a text).
std::vector<std::vector<std::string>> map_clusters_to_dates(
    const std::vector<std::vector<std::int64_t>>& clusters, const std::vector<std::int64_t>& values,
    const std::vector<std::string>& dates);

}  // namespace tesvani::utils::timecluster
