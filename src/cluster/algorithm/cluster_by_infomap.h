#pragma once

#include "cluster/algorithm.h"
#include "utils/error.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// Community detection by the helper program "infomap": the similarity graph is re-weighted,
// written as a link list into the cache folder, partitioned by the program and read back.
namespace tesvani::cluster::algorithm::cluster_by_infomap {

//! Module number -> node numbers, in the order the partition file lists them.
using ModuleMap = std::map<std::uint64_t, std::vector<std::size_t>>;

//! The program to run and how long it may take.
struct Program {
    std::string path;
    std::chrono::seconds time_limit{600};
};

//! The installed program: "infomap" beside the running program, else in the system folder,
//! else the bare name for the executable search path. Never a writable data or cache folder.
Program default_program();

//! One run: the nodes the program left alone and the modules of two or more nodes.
struct InfomapRun {
    std::vector<std::size_t> singles;
    ModuleMap modules;
};

//! Writes `network` ("source target weight" lines) into the cache folder, runs the program on
//! it and parses the partition it writes. Both files are removed after a successful run and
//! kept after a failed one. Blocks until the program ends or its time limit passes.
utils::Result<InfomapRun> infomap(const std::string& network, const Program& program = default_program());

//! Parses a partition text: "node module ..." lines; "#" lines, short lines and fields that
//! are not numbers are skipped.
ModuleMap parse_partition(std::string_view text);

//! Runs the program on a built-in network of two triangles joined by one link and returns its
//! modules; a failure is logged ("infomap error: ...") and returned.
utils::Result<ModuleMap> test_infomap(const Program& program = default_program());

//! The built-in network of `test_infomap`.
std::string test_network();

namespace fces {

//! Community number -> vector positions: the neighbourhoods of the graph's nodes re-weighted
//! by agreement, partitioned by the program; nodes left alone get a second run among
//! themselves. Fails when a run fails.
utils::Result<std::map<std::uint64_t, std::vector<std::size_t>>> infomap_es_partition(
    const GraphEdge& graph, const Program& program = default_program());

}  // namespace fces

}  // namespace tesvani::cluster::algorithm::cluster_by_infomap
