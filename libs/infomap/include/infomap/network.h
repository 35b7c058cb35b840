#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Reading the link list the program is given and writing the partition it finds.
namespace infomap {

//! A network read from a link list: node ids in order of first appearance and the links kept.
struct Network {
    std::vector<std::uint64_t> node_ids;
    //! Links as indices into `node_ids`; weights > 0, no self-links.
    std::vector<std::int64_t> ends;
    std::vector<double> weights;
};

//! Parses "source target [weight]" lines ("#" lines and blank lines skipped; weight 1 when
//! absent). Links of weight <= 0 and self-links are dropped, their nodes kept. Fails (none, with
//! `error` set) on any other line.
std::optional<Network> parse_network(std::string_view text, std::string& error);

//! The command line: "--clu", "-2", "-d", "--seed N", the network file and the output folder.
struct Options {
    bool directed = false;
    std::uint64_t seed = 123;
    std::string network_file;
    std::string output_folder;
};

//! Parses the arguments after the program name; fails (none, with `error` set) on anything else.
std::optional<Options> parse_options(const std::vector<std::string>& arguments, std::string& error);

//! The partition text: a "#" header, then one "node module flow" line per node (modules from 1).
std::string partition_text(const Network& network, const std::vector<std::int64_t>& membership,
                           const std::vector<double>& flow, double codelength);

}  // namespace infomap
