/*
 * Checks the text going into and out of the clustering: link lists, command-line arguments and the
 * partition listing. Parsers return an empty result on bad input and put the reason in the `error`
 * string passed in.
 */
#include "infomap/network.h"

#include <gtest/gtest.h>

namespace infomap {
namespace {

TEST(InfomapNetwork, KeepsPositiveLinksAndEveryNode) {
    std::string error;
    const auto network = parse_network("# a comment\n\n7 3\r\n3 7 0.5\n7 7 2\n3 9 0\n9 5 -1\n5 3 1e-3\n", error);
    ASSERT_TRUE(network) << error;
    // Self-links and links of weight <= 0 are dropped; their nodes stay.
    EXPECT_EQ(network->node_ids, (std::vector<std::uint64_t>{7, 3, 9, 5}));
    // Ends are positions in `node_ids`, which lists nodes by first appearance: 7, 3, 9, 5 become 0
    // to 3. The kept links are therefore the pairs (0,1), (1,0) and (3,1), and the first has the
    // default weight 1.
    EXPECT_EQ(network->ends, (std::vector<std::int64_t>{0, 1, 1, 0, 3, 1}));
    EXPECT_EQ(network->weights, (std::vector<double>{1.0, 0.5, 1e-3}));
}

TEST(InfomapNetwork, RejectsLinesThatAreNotLinks) {
    const char* bad[] = {"1\n", "1 2 3 4\n", "a b\n", "1 -2\n", "1 2 x\n", "*Vertices 3\n", "1 2 nan\n"};
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        std::string error;
        EXPECT_FALSE(parse_network(text, error));
        EXPECT_EQ(error.rfind("line 1:", 0), 0u) << error;
    }
}

TEST(InfomapNetwork, ReadsTheCommandLine) {
    std::string error;
    auto options = parse_options({"--clu", "-2", "-d", "--seed", "42", "graph.net", "."}, error);
    ASSERT_TRUE(options) << error;
    EXPECT_TRUE(options->directed);
    EXPECT_EQ(options->seed, 42u);
    EXPECT_EQ(options->network_file, "graph.net");
    EXPECT_EQ(options->output_folder, ".");

    const std::vector<std::vector<std::string>> wrong = {
        {"graph.net"}, {"--seed", "x", "a", "b"}, {"--tree", "a", "b"}, {"a", "b", "c"}, {"--seed"}};
    for (const auto& arguments : wrong) {
        EXPECT_FALSE(parse_options(arguments, error)) << arguments.front();
        EXPECT_FALSE(error.empty());
    }
}

TEST(InfomapNetwork, PartitionListsNodeModuleAndFlow) {
    std::string error;
    const auto network = parse_network("10 20\n20 30\n", error);
    ASSERT_TRUE(network);
    // Module 1 holds nodes 10 and 30, module 0 only node 20. Modules are printed counting from 1,
    // here as 2 and 1.
    EXPECT_EQ(partition_text(*network, {1, 0, 1}, {0.25, 0.5, 0.25}, 1.5),
              "# modules: 2\n# codelength: 1.5\n# node module flow\n20 1 0.5\n10 2 0.25\n30 2 0.25\n");
}

}  // namespace
}  // namespace infomap
