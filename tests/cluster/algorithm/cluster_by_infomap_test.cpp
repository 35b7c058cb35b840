/*
 * Runs a separate program that splits a weighted graph into modules, and checks both what comes
 * back and what stays on disk. A run passes the network through files in the cache directory and
 * reads the partition as a map from module number to member nodes. The fixture points the working
 * directory at a temporary one, so the files seen there come from the test's own runs. Line
 * parsing and the retry for isolated nodes are tested apart from that.
 */
#include "cluster/algorithm/cluster_by_infomap.h"

#include "cluster/cluster_fixture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "utils/dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tesvani::cluster::algorithm::cluster_by_infomap {
namespace {

namespace fs = std::filesystem;

class ClusterByInfomap : public testing::Test {
protected:
    // Asks for the path of a dummy entry and lists its parent, which gives the cache directory
    // without spelling out its layout. The iterator throws if that directory does not exist.
    std::vector<std::string> cache_files() const {
        std::vector<std::string> names;
        const fs::path cache = utils::dir::cache("x").parent_path();
        for (const auto& entry : fs::directory_iterator(cache)) names.push_back(entry.path().filename().string());
        return names;
    }

    tesvani::test::TempDir work_;
    // Must stay declared after work_, because its initializer reads work_.path().
    tesvani::test::ScopedEnv work_dir_{"TESVANI_WORK_DIR", work_.path().string()};
};

TEST_F(ClusterByInfomap, TheBuiltProgramSplitsTheTwoTriangles) {
    auto modules = test_infomap(test::built_program());
    ASSERT_TRUE(modules) << modules.error().describe();
    std::set<std::vector<std::size_t>> groups;
    // Copies each entry, since the map's own members are not to be reordered by the sort.
    for (auto [module, members] : *modules) {
        std::sort(members.begin(), members.end());
        groups.insert(members);
    }
    EXPECT_EQ(groups, (std::set<std::vector<std::size_t>>{{1, 2, 3}, {4, 5, 6}}));
    // A successful run removes its exchange files.
    EXPECT_TRUE(cache_files().empty());
    EXPECT_EQ(test_network().front(), '\n');
    EXPECT_EQ(test_network().back(), '\n');
}

TEST_F(ClusterByInfomap, AFailedRunKeepsItsFilesAndNamesTheCause) {
    auto failed = infomap("0 1 1\n1 0 1", Program{"/bin/false"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "/bin/false exited with status 1");
    const auto files = cache_files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].rfind("graph_", 0), 0u);
    EXPECT_EQ(fs::path(files[0]).extension(), ".net");
}

TEST_F(ClusterByInfomap, PartitionLinesThatAreNotNumbersAreSkipped) {
    // The first column is the node, the second its module: "1 2 0.5" puts node 1 in module 2.
    // Carriage returns, extra columns and a last line without a newline do no harm.
    const ModuleMap modules = parse_partition("# header\r\n1 2 0.5\r\n3 2\n\n4\nx 1\n5 y\n6 1 0.1 extra\n7 2");
    EXPECT_EQ(modules, (ModuleMap{{1, {6}}, {2, {1, 3, 7}}}));
}

TEST_F(ClusterByInfomap, TwoNodesGetTheirSecondChanceTogether) {
    // With two nodes each keeps only itself as neighbour, so both are isolated; the second run
    // links them.
    test::Vectors v;
    v.angle(0).angle(10);
    GraphEdge graph;
    graph.size = 2;
    graph.similarity = similarity_matrix(v.views());
    graph.edges = {{0, 1, graph.at(0, 1)}};
    auto partition = fces::infomap_es_partition(graph, test::built_program());
    ASSERT_TRUE(partition) << partition.error().describe();
    ASSERT_EQ(partition->size(), 1u);
    auto members = partition->begin()->second;
    std::sort(members.begin(), members.end());
    EXPECT_EQ(members, (std::vector<std::size_t>{0, 1}));
}

}  // namespace
}  // namespace tesvani::cluster::algorithm::cluster_by_infomap
