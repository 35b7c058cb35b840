#include "cluster/algorithm/cluster_by_custom.h"

#include "cluster/cluster_fixture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tesvani::cluster::algorithm::cluster_by_custom {
namespace {

using test::Vectors;

// cos 45 degrees: 40 degrees apart is similar, 80 apart is not.
const float T45 = static_cast<float>(std::cos(std::acos(-1.0) / 4));

TEST(ClusterByCustom, FewVectorsAndTiesAtTheThreshold) {
    Vectors none, one, orthogonal;
    one.angle(0);
    orthogonal.angle(0).angle(90);
    for (const Vectors* v : {&none, &one}) {
        EXPECT_TRUE(cluster(v->views(), 0.5F).empty());
        EXPECT_TRUE(simple_cluster(v->views(), 0.5F).empty());
    }
    // Similarity 0 at threshold 0: the test is "at least".
    EXPECT_EQ(cluster(orthogonal.views(), 0.0F), (GroupMap{{0, {0, 1}}}));
    EXPECT_EQ(simple_cluster(orthogonal.views(), 0.0F), (GroupMap{{0, {0, 1}}}));
    // Threshold 1 is identical only; 2.0 acts as 0.
    EXPECT_TRUE(simple_cluster(orthogonal.views(), 1.0F).empty());
    EXPECT_EQ(simple_cluster(orthogonal.views(), 2.0F), (GroupMap{{0, {0, 1}}}));
}

TEST(ClusterByCustom, ChainsDifferBetweenTheTwoGroupings) {
    // 0-1 and 1-2 are similar, 0-2 is not.
    Vectors chain;
    chain.angle(0).angle(40).angle(80);
    EXPECT_EQ(simple_cluster(chain.views(), T45), (GroupMap{{0, {0, 1}}}));
    EXPECT_EQ(cluster(chain.views(), T45), (GroupMap{{0, {0, 1, 2}}}));
    // Absent threshold: 0.7 (cos 40 = 0.77 passes).
    EXPECT_EQ(simple_cluster(chain.views(), std::nullopt), (GroupMap{{0, {0, 1}}}));
}

TEST(ClusterByCustom, ALoneRemainderIsTakenAndGroupsNowhere) {
    // Seed 0 takes 0, 1 and (through 1) 3; seed 1's circle leaves only 2, which is then taken
    // alone, so seed 2 finds nothing left.
    Vectors v;
    v.angle(0).angle(40).angle(120).angle(80);
    EXPECT_EQ(cluster(v.views(), T45), (GroupMap{{0, {0, 1, 3}}}));
}

TEST(ClusterByCustom, ATakenSeedCanHeadAGroupWithoutBeingInIt) {
    // At threshold 0.5: 0-1, 1-2, 2-3, 2-4 and 3-4 are linked. Seed 0 takes 0, 1 and 2; seed 1
    // is taken already, yet its circle reaches 3 and 4 through 2, and they form group 1.
    const float h = static_cast<float>(1 / std::sqrt(2.0));
    Vectors v;
    v.add({1, 0, 0, 0}).add({h, h, 0, 0}).add({0, h, h, 0}).add({0, 0, h, h}).add({0, 0, 1, 0});
    EXPECT_EQ(cluster(v.views(), 0.5F), (GroupMap{{0, {0, 1, 2}}, {1, {3, 4}}}));
}

}  // namespace
}  // namespace tesvani::cluster::algorithm::cluster_by_custom
