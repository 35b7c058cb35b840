/*
 * Groups time values by turning their distances into dissimilarities and cutting an
 * average-linkage tree. The mean of the distinct gaps sets both the width of the similarity curve
 * and an upper bound on the cut. Short or evenly spaced input returns early as a single group,
 * before the threshold is looked at.
 */
#include "timeseries_cluster/timeseries_cluster.h"

#include "timeseries_cluster/linkage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace timeseries_cluster {
namespace {

constexpr float DEFAULT_THRESHOLD = 10.0F;
constexpr float MIN_SIMILARITY = 1e-6F;

// A float as the error report writes it: "3.0", "-0.5", "NaN", "inf".
std::string debug_text(float v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char text[64];
    if (std::trunc(v) == v && std::fabs(v) < 1e16F) {
        std::snprintf(text, sizeof text, "%.1f", double(v));
    } else {
        std::snprintf(text, sizeof text, "%.9g", double(v));
    }
    return text;
}

// Differences wrap instead of overflowing, as the gaps of any two 64-bit values must exist.
std::int64_t wrapping_sub(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

}  // namespace

std::vector<std::vector<std::int64_t>> timeseries_cluster(std::vector<std::int64_t> values,
                                                          std::optional<float> threshold) {
    const std::size_t n = values.size();
    // Empty input therefore gives one empty group, not an empty list.
    if (n <= 2) return {values};
    std::vector<std::int64_t> gaps(n - 1);
    for (std::size_t i = 0; i + 1 < n; ++i) gaps[i] = wrapping_sub(values[i + 1], values[i]);
    std::sort(gaps.begin(), gaps.end());
    gaps.erase(std::unique(gaps.begin(), gaps.end()), gaps.end());
    // One distinct gap means even spacing, as in 10, 20, 30, which has no place to split.
    if (gaps.size() == 1) return {values};

    std::uint64_t sum = 0;
    for (const std::int64_t g : gaps) sum += static_cast<std::uint64_t>(g);
    // Each distinct gap counts once: 0, 1, 2, 50 has gaps 1 and 48, so the scale is round(24.5) =
    // 25. Descending input makes it negative.
    const float scale = std::round(static_cast<float>(static_cast<std::int64_t>(sum)) / static_cast<float>(gaps.size()));
    const float given = threshold.value_or(DEFAULT_THRESHOLD);
    // A NaN threshold falls back to the scale, and one above the scale is lowered to it.
    const float limit = std::isnan(given) ? scale : std::min(given, scale);
    // signbit also rejects -0.0, which rounding a small negative mean produces.
    if (std::signbit(limit) || !std::isfinite(limit)) {
        std::fprintf(stderr, "Error: InvalidStoppingCondition(Distance(%s))\n", debug_text(limit).c_str());
        return {};
    }

    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<float>(values[i]);
    std::vector<float> dissimilarity;
    dissimilarity.reserve(n * (n - 1) / 2);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            const float dx = x[i] - x[j];
            const float similarity = std::exp(-(dx * dx) / scale);
            // The floor caps a dissimilarity at about 13.8. With scale 25, a distance of 1 gives
            // 0.04 and one of 48 hits the cap, beyond the default cut of 10. For a scale of 0,
            // fmax turns the NaN of equal values into the floor.
            dissimilarity.push_back(-std::log(std::fmax(similarity, MIN_SIMILARITY)));
        }
    }
    const std::vector<std::size_t> label = cut(average_linkage(std::move(dissimilarity), n), n, limit);
    std::size_t groups_count = 0;
    for (const std::size_t l : label) groups_count = std::max(groups_count, l + 1);
    std::vector<std::vector<std::int64_t>> groups(groups_count);
    for (std::size_t i = 0; i < n; ++i) groups[label[i]].push_back(values[i]);
    // Labels run without holes, so each group has a front element to compare.
    std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.front() < b.front(); });
    return groups;
}

}  // namespace timeseries_cluster
