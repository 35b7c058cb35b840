/*
 * Builds a merge order for points from their pairwise dissimilarities and turns it into flat
 * cluster numbers. `average_linkage` works on its own copy of the condensed matrix, keeping one
 * live slot per cluster, and sorts the merges it finds. `cut` replays them in a union-find and
 * stops at the first one that reaches the threshold, so it relies on that sorting.
 */
#include "timeseries_cluster/linkage.h"

#include <algorithm>
#include <limits>
#include <numeric>

namespace timeseries_cluster {
namespace {

// With n = 4 the pair (1, 3) gives 4 - 1 + 1 = 4, right after the three entries of row 0 and the
// pair (1, 2). Equal indexes have no entry, so callers must skip them.
std::size_t condensed_index(std::size_t n, std::size_t i, std::size_t j) {
    if (i > j) std::swap(i, j);
    return n * i - i * (i + 1) / 2 + (j - i - 1);
}

struct UnionFind {
    std::vector<std::size_t> parent;
    explicit UnionFind(std::size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), 0); }
    // Points nodes at their grandparents on the way up, which keeps later walks short.
    std::size_t find(std::size_t x) {
        while (parent[x] != x) x = parent[x] = parent[parent[x]];
        return x;
    }
};

}  // namespace

std::vector<Step> average_linkage(std::vector<float> d, std::size_t n) {
    std::vector<Step> steps;
    if (n < 2) return steps;
    std::vector<std::size_t> size(n, 1);
    std::vector<bool> active(n, true);
    std::vector<std::size_t> chain;
    std::size_t remaining = n;
    while (remaining > 1) {
        if (chain.empty()) {
            std::size_t first = 0;
            while (!active[first]) ++first;
            chain.push_back(first);
        }
        std::size_t a = 0, b = 0;
        float best = 0;
        // Steps to the nearest neighbour until two clusters choose each other. The rest of the
        // chain stays valid after the merge, because an average is never below the nearer of its
        // two parts.
        while (true) {
            a = chain.back();
            // The previous element wins ties, so the chain always ends in a reciprocal pair.
            const bool has_previous = chain.size() >= 2;
            b = has_previous ? chain[chain.size() - 2] : std::numeric_limits<std::size_t>::max();
            best = has_previous ? d[condensed_index(n, a, b)] : std::numeric_limits<float>::infinity();
            for (std::size_t x = 0; x < n; ++x) {
                if (!active[x] || x == a) continue;
                const float v = d[condensed_index(n, a, x)];
                // Without a previous element the first active slot is taken whatever its distance,
                // so b becomes a real slot even when that distance is infinite.
                if (v < best || b == std::numeric_limits<std::size_t>::max()) {
                    best = v;
                    b = x;
                }
            }
            if (has_previous && b == chain[chain.size() - 2]) break;
            chain.push_back(b);
        }
        chain.pop_back();
        chain.pop_back();
        if (a > b) std::swap(a, b);
        steps.push_back(Step{a, b, best});
        // The merged cluster lives on in slot b; Lance-Williams update for average linkage.
        for (std::size_t x = 0; x < n; ++x) {
            if (!active[x] || x == a || x == b) continue;
            const float da = d[condensed_index(n, a, x)];
            const float db = d[condensed_index(n, b, x)];
            // Sizes 2 and 1 at distances 3 and 6 give (2 * 3 + 1 * 6) / 3 = 4.
            d[condensed_index(n, b, x)] =
                (float(size[a]) * da + float(size[b]) * db) / float(size[a] + size[b]);
        }
        size[b] += size[a];
        active[a] = false;
        --remaining;
    }
    // The chain finds merges out of distance order, while `cut` needs them ascending.
    std::stable_sort(steps.begin(), steps.end(), [](const Step& x, const Step& y) { return x.distance < y.distance; });
    return steps;
}

std::vector<std::size_t> cut(const std::vector<Step>& steps, std::size_t n, float threshold) {
    UnionFind sets(n);
    for (const Step& step : steps) {
        // The negated comparison also stops on NaN, and a distance equal to the threshold does not
        // merge.
        if (!(step.distance < threshold)) break;
        sets.parent[sets.find(step.a)] = sets.find(step.b);
    }
    std::vector<std::size_t> label(n);
    std::vector<std::size_t> number(n, std::numeric_limits<std::size_t>::max());
    std::size_t next = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t root = sets.find(i);
        if (number[root] == std::numeric_limits<std::size_t>::max()) number[root] = next++;
        label[i] = number[root];
    }
    return label;
}

}  // namespace timeseries_cluster
