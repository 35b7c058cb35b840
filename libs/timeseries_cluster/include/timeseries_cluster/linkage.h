#pragma once

#include <cstddef>
#include <vector>

// Average-linkage agglomerative clustering by the nearest-neighbour chain.
namespace timeseries_cluster {

//! One merge: the clusters that hold the points `a` and `b` join at `distance`.
struct Step {
    std::size_t a = 0;
    std::size_t b = 0;
    float distance = 0;
};

//! The n - 1 merges of `n` points, ordered by distance (ties in the order found), from the
//! condensed upper triangle of their dissimilarities (pairs i < j, row by row).
std::vector<Step> average_linkage(std::vector<float> condensed, std::size_t n);

//! A cluster number for every point after applying the merges below `threshold`, in order;
//! numbers run 0, 1, ... by first point.
std::vector<std::size_t> cut(const std::vector<Step>& steps, std::size_t n, float threshold);

}  // namespace timeseries_cluster
