#pragma once

#include "utils/error.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// A point-cluster index over longitude/latitude points: points close together on the map are
// merged per zoom level, from the highest zoom down, each merge remembering what it merged.
namespace tesvani::cluster::point_cluster {

//! Index settings: radius in pixels of a tile of `extent` pixels.
struct Options {
    double radius = 64.0;
    double extent = 512.0;
    std::size_t node_size = 64;
    int min_zoom = 0;
    int max_zoom = 16;
    std::size_t min_points = 1;
};

//! A feature id: the text id of a point feature or the numeric id of a cluster.
using FeatureId = std::variant<std::string, std::uint64_t>;

//! A point or cluster feature as the index answers it.
struct Feature {
    std::optional<FeatureId> id;
    //! [longitude, latitude].
    std::array<double, 2> coordinates{0, 0};
    //! Set on cluster features: the cluster's number in the index.
    std::optional<std::uint64_t> cluster_id;
    //! Points a cluster covers (1 for a point).
    std::size_t point_count = 1;
};

//! The index's map position of a point: Web Mercator x and y over the world as 1 x 1, y from
//! the north; latitudes beyond the projection's reach sit on its edge.
std::array<double, 2> project(double longitude, double latitude);

//! A point feature: id, no properties.
Feature point(std::string id, double longitude, double latitude);

//! The index. Built once by `load`, then read-only.
class Index {
public:
    explicit Index(Options options);
    ~Index();
    Index(Index&&) noexcept;
    Index& operator=(Index&&) noexcept;

    //! Builds the clusters of every zoom level from `points`. Fails on a point with a
    //! coordinate that is not finite.
    utils::Result<void> load(std::vector<Feature> points);
    //! The features of `zoom` (clamped to the index's range) inside [west, south, east, north].
    utils::Result<std::vector<Feature>> get_clusters(const std::array<double, 4>& bbox, int zoom) const;
    //! The features a cluster merged, one zoom level further in; fails for an unknown id.
    utils::Result<std::vector<Feature>> get_children(std::uint64_t cluster_id) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tesvani::cluster::point_cluster
