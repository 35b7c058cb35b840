// Two-level community detection of a directed or undirected link list, seeded, one trial;
// writes "<network name>.clu" into the output folder.
#include "infomap/network.h"

#include <igraph/igraph.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

// Returns the exit status, so main can report and leave in one statement.
int fail(const std::string& message) {
    std::cerr << "infomap: " << message << "\n";
    return 1;
}

// Owners of the igraph objects, so every return frees them.
struct Graph {
    igraph_t graph{};
    // Set once igraph_empty has succeeded; destroying a graph that was not set up would be
    // invalid.
    bool made = false;
    ~Graph() {
        if (made) igraph_destroy(&graph);
    }
};
// Starts as an initialised empty vector, so the destructor has something valid to free even if it
// is not filled. Do not copy one: both copies would free the same storage. The same holds for
// RealVector.
struct IntVector {
    igraph_vector_int_t v{};
    IntVector() { igraph_vector_int_init(&v, 0); }
    ~IntVector() { igraph_vector_int_destroy(&v); }
};
struct RealVector {
    igraph_vector_t v{};
    RealVector() { igraph_vector_init(&v, 0); }
    ~RealVector() { igraph_vector_destroy(&v); }
};

}  // namespace

int main(int argc, char** argv) {
    // A run outlives no parent: the clustering that started it waits for it or is gone.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The default igraph handler aborts the program. This one prints nothing and lets calls return
    // error codes, which the checks below depend on.
    igraph_set_error_handler(igraph_error_handler_printignore);

    std::string error;
    const auto options = infomap::parse_options(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!options) return fail(error);

    std::ifstream in(options->network_file, std::ios::binary);
    if (!in) return fail("cannot read " + options->network_file);
    std::ostringstream text;
    text << in.rdbuf();
    const auto network = infomap::parse_network(text.str(), error);
    if (!network) return fail(options->network_file + " " + error);

    const auto n = static_cast<igraph_integer_t>(network->node_ids.size());
    std::vector<std::int64_t> membership(network->node_ids.size(), 0);
    std::vector<double> flow(network->node_ids.size(), 0.0);
    igraph_real_t codelength = 0;
    // An empty network skips igraph and still produces a file, with header lines and no nodes.
    if (n > 0) {
        Graph g;
        if (igraph_empty(&g.graph, n, options->directed ? IGRAPH_DIRECTED : IGRAPH_UNDIRECTED) != IGRAPH_SUCCESS) {
            return fail("out of memory");
        }
        g.made = true;
        IntVector ends;
        RealVector weights;
        igraph_vector_int_resize(&ends.v, static_cast<igraph_integer_t>(network->ends.size()));
        for (std::size_t i = 0; i < network->ends.size(); ++i) VECTOR(ends.v)[i] = network->ends[i];
        igraph_vector_resize(&weights.v, static_cast<igraph_integer_t>(network->weights.size()));
        for (std::size_t i = 0; i < network->weights.size(); ++i) VECTOR(weights.v)[i] = network->weights[i];
        // Edge i joins ends[2i] and ends[2i + 1] and takes weights[i], so both vectors must keep
        // the order of the parsed links.
        if (igraph_add_edges(&g.graph, &ends.v, nullptr) != IGRAPH_SUCCESS) return fail("cannot build the graph");
        // Has to precede the detection, which draws from this default generator; otherwise the
        // seed option would have no effect on the result.
        igraph_rng_seed(igraph_rng_default(), options->seed);
        IntVector modules;
        if (igraph_community_infomap(&g.graph, &weights.v, nullptr, 1, &modules.v, &codelength) != IGRAPH_SUCCESS) {
            return fail("community detection failed");
        }
        for (igraph_integer_t i = 0; i < n; ++i) membership[static_cast<std::size_t>(i)] = VECTOR(modules.v)[i];
    }
    // The flow column: each node's share of the link weight it sends and receives.
    double total = 0;
    // Each link counts once at both ends, whatever its direction, so the shares add up to 1. Links
    // A-B of weight 1 and B-C of weight 3 give sums 1, 4 and 3 out of 8, thus 0.125, 0.5 and
    // 0.375.
    for (std::size_t i = 0; i < network->weights.size(); ++i) {
        flow[static_cast<std::size_t>(network->ends[2 * i])] += network->weights[i];
        flow[static_cast<std::size_t>(network->ends[2 * i + 1])] += network->weights[i];
        total += 2 * network->weights[i];
    }
    // Without links the total is 0 and the flows stay 0 instead of becoming NaN.
    if (total > 0) {
        for (double& f : flow) f /= total;
    }

    const std::filesystem::path network_path(options->network_file);
    // Just the last extension is replaced: "data/a.b.txt" becomes "a.b.clu" in the output folder.
    const std::filesystem::path out_path =
        std::filesystem::path(options->output_folder) / (network_path.stem().string() + ".clu");
    std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
    out << infomap::partition_text(*network, membership, flow, codelength);
    // A failed open, write or flush all leave the stream in a failed state, so this one test
    // covers them. A missing output folder shows up here too, as opening a file does not create
    // it.
    if (!out.flush()) return fail("cannot write " + out_path.string());
    return 0;
}
