/*
 * Groups vectors greedily by walking seeds in position order and claiming neighbours through a
 * `taken` list. `cluster_matrix` reaches two links out from a seed, while `simple_cluster` stops
 * at direct neighbours. Both depend on input order, because earlier seeds claim first.
 */
#include "cluster/algorithm/cluster_by_custom.h"

#include <algorithm>

namespace tesvani::cluster::algorithm::cluster_by_custom {

GroupMap cluster(const std::vector<Vector>& vectors, float threshold) {
    const float t = normalized_threshold(threshold);
    return cluster_matrix(similarity_matrix(vectors), vectors.size(), t);
}

GroupMap cluster_matrix(const std::vector<float>& similarity, std::size_t n, float threshold) {
    GroupMap result;
    std::vector<bool> taken(n, false);
    std::vector<bool> in_second(n, false);
    const auto s = [&](std::size_t i, std::size_t j) { return similarity[i * n + j]; };
    // A taken seed still runs, as its neighbours may be free. With links 0-1, 1-2 and 2-3, seed 0
    // collects {0, 1, 2}; seed 1 then reaches all four but keeps only 3, which is too few for a
    // group.
    for (std::size_t u = 0; u < n; ++u) {
        // First circle: the seed and its later neighbours, taken ones included.
        std::vector<std::size_t> group{u};
        for (std::size_t v = u + 1; v < n; ++v) {
            if (s(u, v) >= threshold) group.push_back(v);
        }
        if (group.size() < 2) continue;
        // Second circle: every neighbour of the first circle, wherever it sits.
        std::vector<std::size_t> second;
        for (const std::size_t g : group) {
            for (std::size_t w = 0; w < n; ++w) {
                if (w != g && w != u && s(g, w) >= threshold && !in_second[w]) {
                    in_second[w] = true;
                    second.push_back(w);
                }
            }
        }
        // Clears just the marks that were set, so the list is ready for the next seed without a
        // full reset.
        for (const std::size_t w : second) in_second[w] = false;
        group.insert(group.end(), second.begin(), second.end());
        std::sort(group.begin(), group.end());
        // The circles overlap, so duplicates go before the size is judged; `unique` needs the
        // sorted order.
        group.erase(std::unique(group.begin(), group.end()), group.end());
        std::erase_if(group, [&](std::size_t p) { return taken[p]; });
        // A lone remainder is taken too and so stays in no group.
        for (const std::size_t p : group) taken[p] = true;
        if (group.size() >= 2) result[u] = std::move(group);
    }
    return result;
}

GroupMap simple_cluster(const std::vector<Vector>& vectors, std::optional<float> threshold) {
    const float t = normalized_threshold(threshold);
    const std::size_t n = vectors.size();
    const std::vector<float> similarity = similarity_matrix(vectors);
    GroupMap result;
    std::vector<bool> taken(n, false);
    std::size_t next = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Unlike in `cluster_matrix`, a taken seed is skipped and a lone one is not marked. Links
        // 0-1, 1-2 and 2-3 give {0, 1} and {2, 3} here.
        if (taken[i]) continue;
        std::vector<std::size_t> group{i};
        for (std::size_t j = i + 1; j < n; ++j) {
            if (!taken[j] && similarity[i * n + j] >= t) group.push_back(j);
        }
        if (group.size() < 2) continue;
        for (const std::size_t p : group) taken[p] = true;
        result[next++] = std::move(group);
    }
    return result;
}

}  // namespace tesvani::cluster::algorithm::cluster_by_custom
