/*
 * Runs the clustering on small integer series and compares whole group lists, so the order of
 * groups and of values inside them counts. The first test covers the choice of threshold, the
 * second the message printed when the threshold in effect is refused, and the last drives
 * average_linkage and cut directly with a hand-made distance list.
 */
#include "timeseries_cluster/timeseries_cluster.h"

#include "timeseries_cluster/linkage.h"

#include <gtest/gtest.h>

#include <limits>

namespace timeseries_cluster {
namespace {

using Groups = std::vector<std::vector<std::int64_t>>;

TEST(TimeseriesCluster, SplitsRunsOfCloseValues) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<std::int64_t> values;
        std::optional<float> threshold;
        Groups expected;
    };
    // Two kinds of emptiness differ here: no input values give one empty group, {{}}, while a
    // refused threshold gives no groups at all, {}.
    const Case cases[] = {
        {"nothing", {}, std::nullopt, {{}}},
        {"two values", {5, 900}, std::nullopt, {{5, 900}}},
        {"evenly spaced", {0, 10, 20}, std::nullopt, {{0, 10, 20}}},
        // Distinct gaps 1 and 98: scale 50, threshold min(10, 50).
        {"two runs", {0, 1, 2, 100, 101}, std::nullopt, {{0, 1, 2}, {100, 101}}},
        {"groups ordered by first value", {100, 101, 0, 1, 2, 300}, std::nullopt, {{0, 1, 2}, {100, 101}, {300}}},
        {"NaN threshold uses the scale (50)", {0, 1, 2, 100, 101}, nan, {{0, 1, 2, 100, 101}}},
        {"threshold 0 keeps every value apart", {0, 1, 2, 100, 101}, 0.0F, {{0}, {1}, {2}, {100}, {101}}},
        // Gaps 1, 2, 3: scale 2 becomes the threshold and cuts finer than 10 would.
        {"a small scale cuts finer", {0, 1, 3, 6}, std::nullopt, {{0, 1}, {3}, {6}}},
        {"negative threshold", {0, 1, 2, 100, 101}, -3.0F, {}},
        {"infinite threshold uses the scale", {0, 1, 2, 100, 101}, std::numeric_limits<float>::infinity(), {{0, 1, 2, 100, 101}}},
        // Descending values: gaps -98, -1, the scale is negative and nothing comes back.
        {"descending values", {101, 100, 2}, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(timeseries_cluster(c.values, c.threshold), c.expected);
    }
}

TEST(TimeseriesCluster, AnInvalidThresholdIsReportedOnStandardError) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<std::int64_t> values;
        float threshold;
        const char* report;
    };
    // Zero is accepted in the table of the test above but -0.0 is refused, so the sign bit counts.
    // In the third row the scale of -50 is below the given 10, so the minimum, -50, is what gets
    // reported.
    const Case cases[] = {
        {{0, 1, 2, 100, 101}, -3.0F, "Error: InvalidStoppingCondition(Distance(-3.0))\n"},
        {{0, 1, 2, 100, 101}, -0.0F, "Error: InvalidStoppingCondition(Distance(-0.0))\n"},
        {{101, 100, 2}, 10.0F, "Error: InvalidStoppingCondition(Distance(-50.0))\n"},
        {{101, 100, 2}, nan, "Error: InvalidStoppingCondition(Distance(-50.0))\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report);
        // Capture starts before the call and ends when the text is fetched; GoogleTest allows one
        // capture at a time, so each pass must fetch its own.
        testing::internal::CaptureStderr();
        EXPECT_TRUE(timeseries_cluster(c.values, c.threshold).empty());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.report);
    }
}

TEST(TimeseriesCluster, AverageLinkageMergesByMeanDistance) {
    // Points 0, 1 at distance 1; point 2 at 4 from 0 and 2 from 1: mean 3.
    const auto steps = average_linkage({1.0F, 4.0F, 2.0F}, 3);
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].distance, 1.0F);
    EXPECT_EQ(steps[1].distance, 3.0F);
    // A merge counts only when its distance is strictly below the threshold: at 3.0 the merge at 3
    // is left out and point 2 keeps label 1, at 3.5 all three share label 0.
    EXPECT_EQ(cut(steps, 3, 3.0F), (std::vector<std::size_t>{0, 0, 1}));
    EXPECT_EQ(cut(steps, 3, 3.5F), (std::vector<std::size_t>{0, 0, 0}));
}

}  // namespace
}  // namespace timeseries_cluster
