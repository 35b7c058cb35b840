#pragma once

#include "cluster/point_cluster.h"
#include "database/entity/images.h"
#include "utils/error.h"

#include <cstdint>
#include <optional>
#include <vector>

// Groups of geotagged photos whose positions lie close together at one map zoom level.
namespace tesvani::cluster::geo_feature {

//! Groups of borrowed rows; every row is in at most one group and no group is empty.
using Groups = std::vector<std::vector<const database::entity::images::Model*>>;

//! Clusters the rows' positions (missing coordinates count as 0) with a radius in tile pixels
//! (64 when absent) at zoom `zoom % 16` (8 when absent), over the rows' bounding box. One row
//! gives one group without an index. Fails when the index fails.
utils::Result<Groups> auto_clustering_ext_zero_cpoy(const std::vector<const database::entity::images::Model*>& rows,
                                                    std::optional<double> radius, std::optional<std::uint8_t> zoom);

//! How far apart two positions lie on the clustering's map (the world 1 wide), when the
//! clustering gathers them as neighbours at its default radius and zoom (about 20 km at the
//! equator, less towards the poles); none when they lie farther apart.
std::optional<double> neighbour_distance(double latitude_a, double longitude_a, double latitude_b,
                                         double longitude_b);

//! The input positions a feature covers: a cluster unfolds through the index (a cluster the
//! index cannot unfold stands for its own number); a point gives its id. None without a usable id.
std::optional<std::vector<std::size_t>> get_clusters(const point_cluster::Feature& feature,
                                                     const point_cluster::Index& index);

}  // namespace tesvani::cluster::geo_feature
