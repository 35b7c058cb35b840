#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

// Grouping of feature vectors by cosine similarity: new items join existing groups, the rest
// group among themselves (greedy for small similarity graphs, community detection for large
// ones). Plain computations on the caller's thread, helped by the data-parallel pool.
namespace tesvani::cluster::algorithm {

namespace cluster_by_infomap {
struct Program;
}

//! A borrowed feature vector.
using Vector = std::span<const float>;

//! Group number -> 0-based positions in the clustered list.
using GroupMap = std::unordered_map<std::size_t, std::vector<std::size_t>>;

//! One link of the similarity graph: source < target, weight = their similarity.
struct Edge {
    std::size_t source = 0;
    std::size_t target = 0;
    float weight = 0;
};

//! The similarity graph of `size` vectors: the links at or above the threshold and the dense
//! row-major size x size similarity matrix (diagonal included).
struct GraphEdge {
    std::vector<Edge> edges;
    std::vector<float> similarity;
    std::size_t size = 0;

    float at(std::size_t i, std::size_t j) const { return similarity[i * size + j]; }
};

//! The threshold a clustering uses: 0.7 when absent; |t| when |t| <= 1 (so 1 means identical
//! only); otherwise the fractional part made non-negative (1.25 -> 0.25). Applying it again
//! changes nothing.
float normalized_threshold(std::optional<float> threshold);

//! The m x n matrix of `cosine_similarity(rows[i], columns[j])`, row-major. Blocks; uses the
//! pool and, for vectors of one length, BLAS.
std::vector<float> cross_similarity(std::span<const Vector> rows, std::span<const Vector> columns);

//! The symmetric n x n similarity matrix of `vectors`, each pair computed once.
std::vector<float> similarity_matrix(std::span<const Vector> vectors);

//! Assigns new vectors to existing groups and groups the rest. An item joins the first group
//! (in group order) where at least 90 % of the members are more similar to it than the
//! threshold; the others go to `advanced_cluster`. Returns (group number -> joined positions,
//! new group number -> positions), positions in `vectors`.
std::pair<GroupMap, GroupMap> clustering(const std::vector<std::vector<Vector>>& groups,
                                         const std::vector<Vector>& vectors, std::optional<float> threshold);

//! Groups vectors from scratch: no link -> empty; under 200 links -> greedy grouping; else
//! community detection split along the links above the threshold, groups numbered 0, 1, ...
//! A failed community detection is logged and replaced by the greedy grouping. Never fails.
GroupMap advanced_cluster(const std::vector<Vector>& vectors, std::optional<float> threshold);
//! As above, running the given community-detection program.
GroupMap advanced_cluster(const std::vector<Vector>& vectors, std::optional<float> threshold,
                          const cluster_by_infomap::Program& program);

//! The links of the similarity graph: for each source, the later vectors at or above
//! `threshold`, most similar first (ties by position).
std::vector<Edge> graph_edges(const std::vector<float>& similarity, std::size_t n, float threshold);

}  // namespace tesvani::cluster::algorithm
