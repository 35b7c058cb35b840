#include "cluster/algorithm.h"

#include "cluster/algorithm/cluster_by_custom.h"
#include "cluster/cluster_fixture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "utils/log_setup.h"
#include "vector/image_embedding_cosine.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <numeric>
#include <sstream>

#include <sys/wait.h>

namespace tesvani::cluster::algorithm {
namespace {

using test::groups_of;
using test::Vectors;
using Groups = std::set<std::vector<std::size_t>>;

TEST(ClusterAlgorithm, ThresholdRule) {
    struct Case {
        std::optional<float> given;
        float expected;
    };
    // The sign is dropped, and above 1 only the part after the whole number counts: 1.25 gives
    // 0.25, -1.5 gives 0.5 and 2.0 gives 0. Exactly 1 or -1 stays 1 instead of becoming 0.
    const Case cases[] = {{std::nullopt, 0.7F}, {0.7F, 0.7F}, {1.0F, 1.0F},  {-1.0F, 1.0F}, {1.25F, 0.25F},
                          {-0.3F, 0.3F},        {2.0F, 0.0F}, {-1.5F, 0.5F}, {0.0F, 0.0F}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given ? *c.given : -99.0F);
        EXPECT_FLOAT_EQ(normalized_threshold(c.given), c.expected);
        // Normalizing twice must change nothing, so a value that has already been normalized can
        // be passed on to a function that normalizes again.
        EXPECT_FLOAT_EQ(normalized_threshold(normalized_threshold(c.given)), c.expected);
    }
}

TEST(ClusterAlgorithm, MatricesFollowThePairRule) {
    // Vectors of one length go through BLAS, mixed lengths pair by pair: both agree with the
    // one cosine similarity, identical vectors give exactly 1 and zero vectors follow its rule.
    Vectors v;
    // Positions matter below: 0 to 3 are the angles, 4 is the zero vector, and 5 and 6 are the
    // identical pair.
    v.angle(0).angle(33).angle(90).angle(180).add({0, 0, 0, 0}).add({0.1F, 0.2F, 0.3F, 0.4F}).add({0.1F, 0.2F, 0.3F, 0.4F});
    Vectors mixed = v;
    // One vector of length 2 at the end makes the lengths differ, while the earlier positions keep
    // their meaning.
    mixed.add({1, 2});
    for (const Vectors* set : {&v, &mixed}) {
        const auto views = set->views();
        const std::vector<float> s = similarity_matrix(views);
        const std::size_t n = views.size();
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < n; ++j) {
                EXPECT_NEAR(s[i * n + j], vector::image_embedding::cosine_similarity(views[i], views[j]), 1e-6) << i << "," << j;
                // Exact equality, not a tolerance: the value for a pair must not depend on the
                // order of the two.
                EXPECT_EQ(s[i * n + j], s[j * n + i]);
            }
        }
        // Rounding must not leave the identical pair just below 1, or a threshold of 1 would miss
        // it. The zero vector counts as 1 against itself and 0 against a unit vector.
        EXPECT_EQ(s[5 * n + 6], 1.0F);
        EXPECT_EQ(s[4 * n + 4], 1.0F);
        EXPECT_EQ(s[4 * n + 0], 0.0F);
    }
}

TEST(ClusterAlgorithm, ItemsJoinGroupsWhereNinetyPercentOfMembersAreSimilar) {
    // Members at 0 degrees are similar to the items at 0 degrees; members at 90 are not.
    const auto group = [](std::size_t similar, std::size_t other) {
        Vectors g;
        g.copies(similar, 0).copies(other, 1);
        return g;
    };
    struct Case {
        const char* name;
        std::size_t similar, other;
        bool joins;
    };
    // The share must reach 0.9: 9 of 10 is exactly enough, 10 of 11 is about 0.91 and joins, 9 of
    // 11 is about 0.82 and does not. A group without members takes nobody.
    const Case cases[] = {{"9 of 10", 9, 1, true},  {"8 of 10", 8, 2, false}, {"10 of 11", 10, 1, true},
                          {"9 of 11", 9, 2, false}, {"1 of 1", 1, 0, true},   {"1 of 2", 1, 1, false},
                          {"no members", 0, 0, false}};
    Vectors items;
    items.copies(1, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to outlive the call below, which gets only views into it.
        const Vectors g = group(c.similar, c.other);
        auto [joined, created] = clustering({g.views()}, items.views(), 0.5F);
        EXPECT_EQ(joined.count(0), c.joins ? 1u : 0u);
        // Holds whether or not the item joined, because a single left-over item forms no group.
        EXPECT_TRUE(created.empty());
    }
}

TEST(ClusterAlgorithm, ClusteringSplitsJoinedAndNewGroups) {
    Vectors groups0, groups1;
    groups0.copies(3, 0);
    groups1.copies(2, 1);
    // Items: 0 and 3 join group 0, 1 joins group 1, 2 and 4 are alike and new, 5 stays alone.
    Vectors items;
    items.copies(1, 0).copies(1, 1).copies(1, 2).copies(1, 0).copies(1, 2).copies(1, 3);
    auto [joined, created] = clustering({groups0.views(), groups1.views()}, items.views(), std::nullopt);
    EXPECT_EQ(joined, (GroupMap{{0, {0, 3}}, {1, {1}}}));
    // New-group positions refer to the items, not to the rest list.
    EXPECT_EQ(groups_of(created), (Groups{{2, 4}}));

    // A similarity equal to the threshold does not count toward joining: the orthogonal item
    // stays out of the group at threshold 0, and with no groups the items pair up instead.
    Vectors one;
    one.copies(1, 1);
    Vectors pair;
    pair.copies(1, 0).copies(1, 2);
    // Joining needs a similarity above the threshold, but grouping the rest accepts one equal to
    // it. Both similarities are 0 here, so the same threshold refuses the first and allows the
    // second.
    auto [none, fresh] = clustering({one.views()}, pair.views(), 0.0F);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(groups_of(fresh), (Groups{{0, 1}}));

    // Members of another length compare over their common leading values.
    Vectors short_members;
    // Against these, items on the first axis shorten to {1, 0} and match. Items on the third axis
    // shorten to {0, 0}, whose similarity is 0, so they stay new.
    short_members.add({1, 0}).add({1, 0});
    auto [mixed, mixed_new] = clustering({short_members.views()}, items.views(), 0.5F);
    EXPECT_EQ(mixed, (GroupMap{{0, {0, 3}}}));
    EXPECT_EQ(groups_of(mixed_new), (Groups{{2, 4}}));

    // No items, then one item without groups: both must return two empty maps rather than a group
    // of one.
    auto [empty_joined, empty_new] = clustering({groups0.views()}, {}, 0.5F);
    EXPECT_TRUE(empty_joined.empty());
    EXPECT_TRUE(empty_new.empty());
    Vectors single;
    single.copies(1, 3);
    auto [j1, n1] = clustering({}, single.views(), 0.5F);
    EXPECT_TRUE(j1.empty());
    EXPECT_TRUE(n1.empty());
}

TEST(ClusterAlgorithm, ThresholdOneMeansIdenticalOnly) {
    Vectors v;
    // The cosine of 3 degrees is about 0.9986, so the third vector is close to the first two but
    // not identical. It separates threshold 1 from the absent threshold of 0.7.
    v.angle(0).angle(0).angle(3).angle(80);
    EXPECT_EQ(groups_of(advanced_cluster(v.views(), 1.0F)), (Groups{{0, 1}}));
    // 1.25 acts as 0.25: 80 degrees (cosine 0.17) stays out, 3 degrees joins.
    EXPECT_EQ(groups_of(advanced_cluster(v.views(), 1.25F)), (Groups{{0, 1, 2}}));
    EXPECT_EQ(groups_of(advanced_cluster(v.views(), std::nullopt)), (Groups{{0, 1, 2}}));
}

// Cliques of identical vectors on separate axes: the sizes set the number of links.
Vectors cliques(std::initializer_list<std::size_t> sizes) {
    Vectors v;
    std::size_t axis = 0;
    // A clique of n vectors has n(n-1)/2 links, and cliques on different axes have none between
    // them. The dimension of 8 limits the list to eight sizes, because each one uses up an axis.
    for (const std::size_t size : sizes) v.copies(size, axis++, 8);
    return v;
}

class ClusterAdvanced : public testing::Test {
protected:
    // Logging goes to a file under the temporary directory, which log_text reads back to show
    // whether the program path was tried.
    void SetUp() override { ASSERT_TRUE(utils::log::install_file((work_ / "logs").string())); }
    std::string log_text() const {
        std::ifstream in(work_ / "logs" / "tesvani.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Writes a shell script that plays the program. The execute permission has to be set after
    // writing, or the script could not be started.
    cluster_by_infomap::Program script(const std::string& name, const std::string& body, int seconds = 600) {
        const auto path = work_ / name;
        tesvani::test::write_file(path, "#!/bin/sh\n" + body + "\n");
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return {path.string(), std::chrono::seconds(seconds)};
    }
    // With WNOHANG, waitpid returns 0 while a child is still running and its id if it ended
    // unreaped. Only -1 with ECHILD proves that no child, running or zombie, is left.
    static bool has_no_child() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

    tesvani::test::TempDir work_;
    tesvani::test::ScopedEnv work_dir_{"TESVANI_WORK_DIR", work_.path().string()};
};

TEST_F(ClusterAdvanced, Under200LinksGroupsGreedilyWithoutTheProgram) {
    // 190 + 6 + 3 = 199 links.
    const Vectors v = cliques({20, 4, 3});
    // Had the script been started, it would have exited with status 3 and left an error in the
    // log. The missing error below therefore shows that it never ran, which equal groups alone
    // could not prove.
    const auto groups = advanced_cluster(v.views(), 0.5F, script("failing-infomap", "exit 3"));
    EXPECT_EQ(groups, cluster_by_custom::cluster(v.views(), 0.5F));
    EXPECT_EQ(groups.size(), 3u);
    EXPECT_EQ(log_text().find("infomap_es_partition error"), std::string::npos);
}

TEST_F(ClusterAdvanced, AFailingProgramFallsBackToGreedyGrouping) {
    // 190 + 10 = 200 links start the program.
    const Vectors v = cliques({20, 5});
    const auto greedy = cluster_by_custom::cluster(v.views(), 0.5F);
    struct Case {
        const char* name;
        cluster_by_infomap::Program program;
        const char* cause;
    };
    // Three ways to fail: the program cannot start, it exits with an error, or it outlasts its
    // limit of 1 second. The exec makes the sleep replace the shell, so the process that was
    // started is the one sleeping.
    const Case cases[] = {
        {"missing", {(work_ / "no-such-program").string()}, "start"},
        {"failing", script("failing-infomap", "exit 3"), "exited with status 3"},
        {"timed out", script("slow-infomap", "exec sleep 30", 1), "slow-infomap timed out after 1 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(advanced_cluster(v.views(), 0.5F, c.program), greedy);
        const std::string log = log_text();
        EXPECT_NE(log.find("[ERROR][tesvani_lib::cluster::algorithm] infomap_es_partition error: "), std::string::npos);
        EXPECT_NE(log.find(c.cause), std::string::npos);
        EXPECT_NE(log.find("[INFO][tesvani_lib::cluster::algorithm] 高级聚类失败,启用备用方案"), std::string::npos);
        EXPECT_TRUE(has_no_child());
    }
}

TEST_F(ClusterAdvanced, CommunitiesSplitAlongLinksAboveTheThreshold) {
    const Vectors v = cliques({20, 5});
    const auto groups = advanced_cluster(v.views(), 0.5F, test::built_program());
    // The copies were added clique by clique, so the first holds positions 0 to 19 and the second
    // 20 to 24.
    std::vector<std::size_t> a(20), b(5);
    std::iota(a.begin(), a.end(), 0);
    std::iota(b.begin(), b.end(), 20);
    EXPECT_EQ(groups_of(groups), (Groups{a, b}));
    // Community groups are numbered from 0 without gaps.
    EXPECT_EQ(groups.count(0) + groups.count(1), 2u);
    EXPECT_TRUE(has_no_child());
}

}  // namespace
}  // namespace tesvani::cluster::algorithm
