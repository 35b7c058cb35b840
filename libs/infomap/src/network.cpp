/*
 * Converts between text and the data the clustering works on: a link list becomes an indexed
 * network, arguments become options, and a finished partition becomes text. Parsing replaces node
 * ids by dense indices in order of first appearance; links, membership and flow all use these
 * indices, and the writer maps them back to ids. Both parsers stop at the first problem, returning
 * nothing and leaving the reason in the error string.
 */
#include "infomap/network.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <unordered_map>

namespace infomap {
namespace {

// Splits at runs of spaces and tabs and yields no empty fields, which lets the parser read a
// field's first character unchecked. The fields are views into the line, so its text must outlive
// them.
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

// The whole field must be consumed, so "12x" fails, as does a value out of range. For unsigned
// types "-1" fails as well.
template <typename T>
std::optional<T> number(std::string_view field) {
    T value{};
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<Network> parse_network(std::string_view text, std::string& error) {
    Network network;
    std::unordered_map<std::uint64_t, std::int64_t> index;
    // Gives an id its index, adding it on first sight: ids 7, 3, 7 yield 0, 1, 0.
    const auto node = [&](std::uint64_t id) {
        auto [it, added] = index.try_emplace(id, static_cast<std::int64_t>(network.node_ids.size()));
        if (added) network.node_ids.push_back(id);
        return it->second;
    };
    std::size_t line_number = 0;
    std::size_t start = 0;
    // Using <= lets the last line through when no newline follows it. After a final newline it
    // adds one empty line, which is skipped.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++line_number;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const auto fields = fields_of(line);
        if (fields.empty() || fields[0].front() == '#') continue;
        std::optional<std::uint64_t> source;
        std::optional<std::uint64_t> target;
        std::optional<double> weight = 1.0;
        // With any other field count source and target stay unset, so the test below reports the
        // line.
        if (fields.size() == 2 || fields.size() == 3) {
            source = number<std::uint64_t>(fields[0]);
            target = number<std::uint64_t>(fields[1]);
            if (fields.size() == 3) weight = number<double>(fields[2]);
        }
        // NaN needs its own test because from_chars accepts "nan" as a number.
        if (!source || !target || !weight || std::isnan(*weight)) {
            error = "line " + std::to_string(line_number) + ": expected \"source target [weight]\"";
            return std::nullopt;
        }
        // Both ids are registered before the link is judged; a line "5 5" therefore adds node 5
        // but no link.
        const std::int64_t a = node(*source);
        const std::int64_t b = node(*target);
        if (a == b || !(*weight > 0)) continue;
        network.ends.push_back(a);
        network.ends.push_back(b);
        network.weights.push_back(*weight);
    }
    return network;
}

std::optional<Options> parse_options(const std::vector<std::string>& arguments, std::string& error) {
    Options options;
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        // Accepted without effect, since the program has one output format and one kind of
        // partition.
        if (a == "--clu" || a == "-2" || a == "--two-level") continue;
        if (a == "-d" || a == "--directed") {
            options.directed = true;
        } else if (a == "--seed") {
            std::optional<std::uint64_t> seed;
            // Advancing i consumes the number, which would otherwise be taken for a file name. If
            // nothing follows, seed stays empty and the error below is raised.
            if (i + 1 < arguments.size()) seed = number<std::uint64_t>(arguments[++i]);
            if (!seed) {
                error = "--seed needs a whole number";
                return std::nullopt;
            }
            options.seed = *seed;
        } else if (!a.empty() && a.front() == '-') {
            error = "unknown option " + a;
            return std::nullopt;
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 2) {
        error = "usage: infomap [--clu] [-2] [-d] [--seed N] network_file output_folder";
        return std::nullopt;
    }
    options.network_file = positional[0];
    options.output_folder = positional[1];
    return options;
}

// Membership needs one entry for each node, counted from 0; a missing flow entry prints as 0.
// Nodes are grouped by module, and the stable sort keeps first-appearance order within each: ids
// 10, 20, 30 in modules 1, 0, 1 come out as 20, 10, 30 with module numbers 1, 2, 2.
std::string partition_text(const Network& network, const std::vector<std::int64_t>& membership,
                           const std::vector<double>& flow, double codelength) {
    const std::size_t n = network.node_ids.size();
    std::int64_t modules = 0;
    // The module count is the highest index plus one, so it is right when the indices have no
    // holes.
    for (const std::int64_t m : membership) modules = std::max(modules, m + 1);
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return membership[a] < membership[b]; });
    char number[64];
    std::snprintf(number, sizeof number, "%.9g", codelength);
    std::string out = "# modules: " + std::to_string(modules) + "\n# codelength: " + number + "\n# node module flow\n";
    for (const std::size_t v : order) {
        std::snprintf(number, sizeof number, "%.9g", v < flow.size() ? flow[v] : 0.0);
        out += std::to_string(network.node_ids[v]) + " " + std::to_string(membership[v] + 1) + " " + number + "\n";
    }
    return out;
}

}  // namespace infomap
