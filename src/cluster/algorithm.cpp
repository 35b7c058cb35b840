/*
 * Compares feature vectors by cosine similarity and groups them by a normalised threshold.
 * `clustering` first offers the new vectors to the existing groups and sends what is left to
 * `advanced_cluster`. That builds a full similarity matrix and its edge list, then picks greedy
 * grouping or community detection by the number of edges. Matrices are filled in parallel, with
 * each chunk writing only its own rows, so results do not depend on how the work is split.
 */
#include "cluster/algorithm.h"

#include "cluster/algorithm/cluster_by_custom.h"
#include "cluster/algorithm/cluster_by_infomap.h"
#include "utils/blas.h"
#include "utils/log.h"
#include "utils/parallel.h"
#include "vector/image_embedding_cosine.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace tesvani::cluster::algorithm {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::cluster::algorithm";
constexpr float DEFAULT_THRESHOLD = 0.7F;
constexpr std::size_t COMMUNITY_EDGES = 200;
// Rows of the left matrix per BLAS call, bounding the double-precision block in memory.
constexpr std::size_t BLOCK_ROWS = 512;

// Decides whether the BLAS path can be used. `length` is meaningful only when this returns true;
// two empty lists return false, as there is no length to report.
bool one_length(std::span<const Vector> a, std::span<const Vector> b, std::size_t& length) {
    const std::span<const Vector> first = a.empty() ? b : a;
    if (first.empty()) return false;
    length = first.front().size();
    for (const Vector& v : a) {
        if (v.size() != length) return false;
    }
    for (const Vector& v : b) {
        if (v.size() != length) return false;
    }
    return true;
}

// Vectors of one length as doubles with their squared norms: products of floats are exact in
// double, so BLAS sums match the pairwise rule's double sums up to rounding, and identical
// vectors still come out as exactly 1.
struct DoubleRows {
    // Rows lie one after another without padding, as the BLAS call expects. Each vector must have
    // `length_` elements, which callers check first, because the loop reads that many from each.
    DoubleRows(std::span<const Vector> vectors, std::size_t length_)
        : length(length_), count(vectors.size()), values(vectors.size() * length_), squares(vectors.size(), 0.0) {
        utils::parallel::for_each_chunk(count, 0, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                double sum = 0;
                for (std::size_t c = 0; c < length; ++c) {
                    const double x = vectors[i][c];
                    values[i * length + c] = x;
                    sum += x * x;
                }
                squares[i] = sum;
            }
        });
    }
    std::size_t length;
    std::size_t count;
    std::vector<double> values;
    std::vector<double> squares;
};

// out (a.count x b.count) = the similarity of every pair, in blocks of rows of `a`.
void cross_similarity_into(const DoubleRows& a, const DoubleRows& b, std::vector<float>& out) {
    const std::size_t m = a.count;
    const std::size_t n = b.count;
    // The buffer is reused for each block. With 1100 rows the blocks hold 512, 512 and 76 rows, so
    // the last one fills only part of it.
    std::vector<double> block(std::min(BLOCK_ROWS, m) * n);
    for (std::size_t start = 0; start < m; start += BLOCK_ROWS) {
        const std::size_t count = std::min(BLOCK_ROWS, m - start);
        utils::blas::multiply_transposed(a.values.data() + start * a.length, count, b.values.data(), n, a.length,
                                         block.data(), n);
        utils::parallel::for_each_chunk(count, 0, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                for (std::size_t j = 0; j < n; ++j) {
                    // The block counts rows from its own start, while `out` and the squares count
                    // from the start of `a`.
                    out[(start + i) * n + j] =
                        vector::image_embedding::cosine_from_sums(block[i * n + j], a.squares[start + i], b.squares[j]);
                }
            }
        });
    }
}

// Positions linked by a pair above the threshold, grouped by connected component; lone
// positions belong to none. Components come in the order of their first member.
std::vector<std::vector<std::size_t>> linked_components(const std::vector<std::size_t>& members, const GraphEdge& graph,
                                                        float threshold) {
    // Union-find over indexes into `members`, not over vector positions; the positions return only
    // when the components are filled.
    const std::size_t m = members.size();
    std::vector<std::size_t> parent(m);
    std::iota(parent.begin(), parent.end(), 0);
    const auto find = [&](std::size_t x) {
        while (parent[x] != x) x = parent[x] = parent[parent[x]];
        return x;
    };
    std::vector<bool> linked(m, false);
    for (std::size_t a = 0; a < m; ++a) {
        for (std::size_t b = a + 1; b < m; ++b) {
            // The comparison is strict, unlike the `>=` of `graph_edges`: a pair exactly at the
            // threshold is an edge of the graph but does not hold a component together.
            if (graph.at(members[a], members[b]) > threshold || graph.at(members[b], members[a]) > threshold) {
                linked[a] = linked[b] = true;
                // Links chain: if 0-1 and 1-2 pass, 0 and 2 share a component even when their own
                // similarity is low.
                parent[find(a)] = find(b);
            }
        }
    }
    std::vector<std::vector<std::size_t>> components;
    std::vector<std::size_t> slot(m, SIZE_MAX);
    for (std::size_t a = 0; a < m; ++a) {
        if (!linked[a]) continue;
        const std::size_t root = find(a);
        // The first member seen of each root opens its component, which gives the order by first
        // member.
        if (slot[root] == SIZE_MAX) {
            slot[root] = components.size();
            components.emplace_back();
        }
        components[slot[root]].push_back(members[a]);
    }
    return components;
}

}  // namespace

// The sign is dropped, so -0.3 gives 0.3, and whole numbers beyond 1 give 0, so 2.0 accepts any
// pair with a similarity of at least 0. Finite input always ends in 0 to 1, which is why
// `clustering` can pass its result on to be normalised again.
float normalized_threshold(std::optional<float> threshold) {
    const float t = threshold.value_or(DEFAULT_THRESHOLD);
    if (std::fabs(t) <= 1.0F) return std::fabs(t);
    return std::fabs(t - std::trunc(t));
}

std::vector<float> cross_similarity(std::span<const Vector> rows, std::span<const Vector> columns) {
    const std::size_t m = rows.size();
    const std::size_t n = columns.size();
    std::vector<float> out(m * n);
    if (m == 0 || n == 0) return out;
    std::size_t length = 0;
    if (!one_length(rows, columns, length)) {
        // Vectors of mixed lengths cannot form one BLAS matrix, so each pair goes through the
        // pairwise function.
        utils::parallel::for_each_chunk(m, 0, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                for (std::size_t j = 0; j < n; ++j) {
                    out[i * n + j] = vector::image_embedding::cosine_similarity(rows[i], columns[j]);
                }
            }
        });
        return out;
    }
    const DoubleRows a(rows, length);
    // When both sides are the same list, the converted rows are copied instead of being converted
    // again.
    const DoubleRows b = rows.data() == columns.data() && m == n ? a : DoubleRows(columns, length);
    cross_similarity_into(a, b, out);
    return out;
}

std::vector<float> similarity_matrix(std::span<const Vector> vectors) {
    std::vector<float> out = cross_similarity(vectors, vectors);
    // Each pair once: the upper triangle is the value, mirrored below.
    const std::size_t n = vectors.size();
    // Makes the matrix exactly symmetric, whatever rounding did to the two halves. Chunks write
    // only below the diagonal and read only above it, so they can run in any order without
    // disturbing each other.
    utils::parallel::for_each_chunk(n, 0, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            for (std::size_t j = 0; j < i; ++j) out[i * n + j] = out[j * n + i];
        }
    });
    return out;
}

std::vector<Edge> graph_edges(const std::vector<float>& similarity, std::size_t n, float threshold) {
    // One list per source lets chunks append without locking. Joining the lists in source order
    // afterwards gives the same edge order on every run, sorted by weight within a source but not
    // across sources.
    std::vector<std::vector<Edge>> per_source(n);
    utils::parallel::for_each_chunk(n, 0, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            auto& edges = per_source[i];
            for (std::size_t j = i + 1; j < n; ++j) {
                const float s = similarity[i * n + j];
                // A NaN similarity fails this test and makes no edge.
                if (s >= threshold) edges.push_back(Edge{i, j, s});
            }
            std::stable_sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.weight > b.weight; });
        }
    });
    std::vector<Edge> edges;
    for (auto& part : per_source) edges.insert(edges.end(), part.begin(), part.end());
    return edges;
}

// Keys of the first map are indexes into `groups`; keys of the second come from `advanced_cluster`
// and are independent of them, so the same number can occur in both. A vector that joins no group
// and has no link among the rest appears in neither map. Vectors that join do not count as members
// for later candidates, as `groups` is not changed.
std::pair<GroupMap, GroupMap> clustering(const std::vector<std::vector<Vector>>& groups,
                                         const std::vector<Vector>& vectors, std::optional<float> threshold) {
    const float t = normalized_threshold(threshold);
    const std::size_t n = vectors.size();
    GroupMap joined;
    GroupMap created;
    if (n == 0) return {joined, created};
    std::vector<bool> taken(n, false);
    // The new vectors are converted once for every group's matrix when all lengths agree.
    std::size_t length = 0;
    bool same_length = one_length(vectors, {}, length);
    // One group vector of another length turns the shared conversion off for all groups.
    for (const auto& group : groups) {
        for (const Vector& v : group) same_length = same_length && v.size() == length;
    }
    std::optional<DoubleRows> items;
    if (same_length) items.emplace(vectors, length);
    std::vector<float> s;
    for (std::size_t p = 0; p < groups.size(); ++p) {
        const std::size_t m = groups[p].size();
        // An empty group gives 0 / 0, which passes neither test.
        if (m == 0) continue;
        if (items) {
            s.assign(m * n, 0.0F);
            cross_similarity_into(DoubleRows(groups[p], length), *items, s);
        } else {
            s = cross_similarity(groups[p], vectors);
        }
        std::vector<std::size_t> members;
        for (std::size_t c = 0; c < n; ++c) {
            // Groups are tried in order, so a vector taken by an earlier group is not offered to a
            // later one.
            if (taken[c]) continue;
            std::size_t k = 0;
            for (std::size_t r = 0; r < m; ++r) k += s[r * n + c] > t ? 1 : 0;
            const float ratio = static_cast<float>(k) / static_cast<float>(m);
            // The tolerance admits 9 of 10 however the division rounds. Because the share moves in
            // steps, small groups need every member: 4 of 5 is 0.8 and 8 of 9 is about 0.889, and
            // both fail.
            if (ratio > 0.9F || std::fabs(ratio - 0.9F) < 0.0001F) {
                members.push_back(c);
                taken[c] = true;
            }
        }
        if (!members.empty()) joined[p] = std::move(members);
    }
    std::vector<std::size_t> rest;
    std::vector<Vector> rest_vectors;
    for (std::size_t c = 0; c < n; ++c) {
        if (taken[c]) continue;
        rest.push_back(c);
        // `Vector` is a span, so this copies a view and the caller's floats must stay alive.
        rest_vectors.push_back(vectors[c]);
    }
    if (rest.empty()) return {joined, created};
    for (auto& [number, positions] : advanced_cluster(rest_vectors, t)) {
        // The inner clustering counts positions within `rest`. With rest = {2, 5, 7}, its group
        // {0, 2} becomes {2, 7} in the caller's list.
        for (std::size_t& q : positions) q = rest[q];
        created[number] = std::move(positions);
    }
    return {joined, created};
}

GroupMap advanced_cluster(const std::vector<Vector>& vectors, std::optional<float> threshold) {
    return advanced_cluster(vectors, threshold, cluster_by_infomap::default_program());
}

// The matrix is computed once and shared by edge building, either grouping method and the final
// split, so all of them judge the same similarities.
GroupMap advanced_cluster(const std::vector<Vector>& vectors, std::optional<float> threshold,
                          const cluster_by_infomap::Program& program) {
    const float t = normalized_threshold(threshold);
    GraphEdge graph;
    graph.size = vectors.size();
    graph.similarity = similarity_matrix(vectors);
    graph.edges = graph_edges(graph.similarity, graph.size, t);
    if (graph.edges.empty()) return {};
    // The limit counts edges, not vectors: 21 mutually similar vectors already have 21 * 20 / 2 =
    // 210 edges and go to community detection. Keys from the greedy branch are seed positions and
    // may have gaps.
    if (graph.edges.size() < COMMUNITY_EDGES) {
        return cluster_by_custom::cluster_matrix(graph.similarity, graph.size, t);
    }
    auto partition = cluster_by_infomap::fces::infomap_es_partition(graph, program);
    if (!partition) {
        utils::log::error(LOG_TARGET, "infomap_es_partition error: {}", partition.error().describe());
        utils::log::info(LOG_TARGET, "高级聚类失败,启用备用方案");
        return cluster_by_custom::cluster_matrix(graph.similarity, graph.size, t);
    }
    // Each community splits into the parts its above-threshold pairs connect.
    GroupMap result;
    std::size_t counter = 0;
    // The partition is an ordered map, so the numbers follow ascending module order and repeat for
    // the same partition.
    for (const auto& [number, members] : *partition) {
        if (members.size() < 2) {
            result[counter++] = members;
            continue;
        }
        auto parts = linked_components(members, graph, t);
        // No pair strictly above the threshold leaves nothing to split by, so the community is
        // kept whole. Once there is at least one part, members without such a pair are dropped.
        if (parts.empty()) {
            result[counter++] = members;
            continue;
        }
        for (auto& part : parts) result[counter++] = std::move(part);
    }
    return result;
}

}  // namespace tesvani::cluster::algorithm
