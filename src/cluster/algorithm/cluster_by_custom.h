#pragma once

#include "cluster/algorithm.h"

#include <optional>
#include <vector>

// Greedy cosine grouping of one list of vectors.
namespace tesvani::cluster::algorithm::cluster_by_custom {

//! Seed, its neighbours and their neighbours; the first group to take a position keeps it.
//! Groups are keyed by their seed's position (the seed itself may be taken already), members
//! ascending, at least two each, no position in two groups.
GroupMap cluster(const std::vector<Vector>& vectors, float threshold);

//! `cluster` on a similarity matrix already computed (n x n, row-major); `threshold` is used
//! as given.
GroupMap cluster_matrix(const std::vector<float>& similarity, std::size_t n, float threshold);

//! Seed and its later untaken direct neighbours; groups numbered 0, 1, ... in the order they
//! form, seed first. Threshold absent: 0.7.
GroupMap simple_cluster(const std::vector<Vector>& vectors, std::optional<float> threshold);

}  // namespace tesvani::cluster::algorithm::cluster_by_custom
