/*
 * Groups photo rows by map position at a single zoom level. The rows become point features whose
 * ids are their places in the input list, an index merges them, and the features of the chosen
 * level are unfolded back to those places and so to row pointers. A separate distance check uses
 * the same projection with the default radius and zoom, so it can judge a pair of positions
 * without building an index.
 */
#include "cluster/geo_feature.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace tesvani::cluster::geo_feature {
namespace {

constexpr double DEFAULT_RADIUS = 64.0;
constexpr std::uint8_t DEFAULT_ZOOM = 8;

// Non-finite values become 0 like missing ones, because Index::load refuses a point that is not
// finite and one such row would fail the whole grouping.
double coordinate(const std::optional<database::entity::Decimal>& value) {
    if (!value) return 0;
    const double d = value->to_double();
    return std::isfinite(d) ? d : 0;
}

std::optional<std::size_t> id_of(const point_cluster::FeatureId& id) {
    if (const std::uint64_t* number = std::get_if<std::uint64_t>(&id)) return static_cast<std::size_t>(*number);
    std::string_view text = std::get<std::string>(id);
    // std::from_chars takes no leading plus sign, so one is dropped here: "+12" gives 12, while
    // "12a", an empty text and an overflowing number give none.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::size_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<double> neighbour_distance(double latitude_a, double longitude_a, double latitude_b,
                                         double longitude_b) {
    const auto a = point_cluster::project(longitude_a, latitude_a);
    const auto b = point_cluster::project(longitude_b, latitude_b);
    // This is 64 / (512 * 2^8) = 1/2048 of the map's width. The negated comparison below also
    // turns a NaN distance into none.
    const double reach =
        DEFAULT_RADIUS / (point_cluster::Options{}.extent * std::pow(2.0, DEFAULT_ZOOM));
    const double distance = std::hypot(a[0] - b[0], a[1] - b[1]);
    if (!(distance <= reach)) return std::nullopt;
    return distance;
}

std::optional<std::vector<std::size_t>> get_clusters(const point_cluster::Feature& feature,
                                                     const point_cluster::Index& index) {
    if (!feature.id) return std::nullopt;
    const auto id = id_of(*feature.id);
    if (!id) return std::nullopt;
    if (!feature.cluster_id) return std::vector<std::size_t>{*id};
    auto children = index.get_children(*feature.cluster_id);
    if (!children) return std::vector<std::size_t>{static_cast<std::size_t>(*feature.cluster_id)};
    std::vector<std::size_t> out;
    for (const auto& child : *children) {
        // Children may be clusters themselves, so this recurses until it meets points; the depth
        // is bounded by the number of zoom levels.
        if (auto positions = get_clusters(child, index)) out.insert(out.end(), positions->begin(), positions->end());
    }
    return out;
}

utils::Result<Groups> auto_clustering_ext_zero_cpoy(const std::vector<const database::entity::images::Model*>& rows,
                                                    std::optional<double> radius, std::optional<std::uint8_t> zoom) {
    if (rows.empty()) return Groups{};
    if (rows.size() == 1) return Groups{{rows.front()}};

    // Each edge starts at the opposite extreme so that the first row sets it; the lowest double is
    // -max(), since min() is the smallest positive normal value.
    double west = std::numeric_limits<double>::max(), south = west;
    double east = -std::numeric_limits<double>::max(), north = east;
    std::vector<point_cluster::Feature> points;
    points.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const double longitude = coordinate(rows[i]->longitude);
        const double latitude = coordinate(rows[i]->latitude);
        west = std::min(west, longitude);
        east = std::max(east, longitude);
        south = std::min(south, latitude);
        north = std::max(north, latitude);
        points.push_back(point_cluster::point(std::to_string(i), longitude, latitude));
    }
    point_cluster::Options options;
    options.radius = radius.value_or(DEFAULT_RADIUS);
    point_cluster::Index index(options);
    if (auto loaded = index.load(std::move(points)); !loaded) return std::move(loaded).error();
    // A given zoom stays within 0 to 15: 16 becomes 0 and 20 becomes 4.
    const int level = zoom ? *zoom % 16 : DEFAULT_ZOOM;
    auto features = index.get_clusters({west, south, east, north}, level);
    if (!features) return std::move(features).error();

    Groups groups;
    for (const auto& feature : *features) {
        auto positions = get_clusters(feature, index);
        if (!positions) continue;
        std::vector<const database::entity::images::Model*> group;
        for (const std::size_t p : *positions) {
            if (p < rows.size()) group.push_back(rows[p]);
        }
        if (!group.empty()) groups.push_back(std::move(group));
    }
    return groups;
}

}  // namespace tesvani::cluster::geo_feature
