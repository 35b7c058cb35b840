/*
 * Finds communities in a similarity graph by running the external infomap program on a network
 * built from shared neighbourhoods. `infomap_es_partition` picks each node's nearest neighbours,
 * scores how far their lists agree, and writes the strong links as text. `infomap` passes that
 * text through files in the cache folder and parses the answer. Nodes left alone get a second run,
 * whose modules are numbered after those of the first. Node numbers in the network are local to a
 * run, so `translate` must map them back to vector positions.
 */
#include "cluster/algorithm/cluster_by_infomap.h"

#include "utils/cmd.h"
#include "utils/dir.h"
#include "utils/log.h"
#include "utils/parallel.h"
#include "utils/resource.h"

#include <fmt/core.h>
#include <t1ha/t1ha.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <numeric>
#include <sstream>
#include <system_error>

#include <unistd.h>

namespace tesvani::cluster::algorithm::cluster_by_infomap {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view LOG_TARGET = "tesvani_lib::cluster::algorithm::cluster_by_infomap";
constexpr std::string_view PROGRAM_NAME = "infomap";
constexpr std::size_t MAX_NEIGHBOURS = 80;
// A link's distance is 1 minus its agreement, so an agreement of at least about 0.22 is needed to
// keep it.
constexpr float EDGE_SCORE_LIMIT = 1.0F - 0.22F;

// Shared by all threads of the process, hence atomic; `infomap` takes a fresh number for each
// run's file names.
std::atomic<std::uint64_t> RUN_COUNTER{0};

// The error_code overload makes a missing or unreadable path count as no file instead of throwing.
bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// Accepts a field only if the whole of it is a number: "12" passes, while "1.5", "-1", an empty
// field and a value too large for 64 bits give nothing.
std::optional<std::uint64_t> parse_number(std::string_view field) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
    return value;
}

// The fields are views into `line`, so its text must outlive them. Runs of blanks count as one
// separator, and blanks at either end add no empty field.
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

utils::Result<std::string> read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return utils::Error(std::error_code(errno, std::generic_category()).message()).context(fmt::format("read {}", path.string()));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Node p of a run -> vector position; numbers beyond the node list are reported and skipped.
std::vector<std::size_t> translate(const std::vector<std::size_t>& members, const std::vector<std::size_t>& nodes) {
    std::vector<std::size_t> out;
    out.reserve(members.size());
    for (const std::size_t p : members) {
        if (p >= nodes.size()) {
            utils::log::warn(LOG_TARGET, "cluster index out of range: {}", p);
            continue;
        }
        out.push_back(nodes[p]);
    }
    return out;
}

}  // namespace

// Prefers a copy beside the executable, then one in the system library folder. The bare name is
// returned without a check, so a missing program shows up only when `infomap` tries to start it.
Program default_program() {
    if (auto folder = utils::dir::executable_folder()) {
        const fs::path beside = *folder / PROGRAM_NAME;
        if (is_file(beside)) return Program{beside.string()};
    }
    const fs::path system = fs::path(utils::resource::SYSTEM_LIBRARY_FOLDER) / PROGRAM_NAME;
    if (is_file(system)) return Program{system.string()};
    return Program{std::string(PROGRAM_NAME)};
}

// Reads lines of node, module and optional further columns: "3 2 0.1" puts node 3 into module 2.
// Comment lines, blank lines and lines whose first two fields are not whole numbers are skipped,
// so unusable text gives an empty map rather than an error.
ModuleMap parse_partition(std::string_view text) {
    ModuleMap modules;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // Stepping past the end of the text is what ends the loop after a last line without a
        // newline.
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        const auto fields = fields_of(line);
        if (fields.size() < 2) continue;
        const auto node = parse_number(fields[0]);
        const auto module = parse_number(fields[1]);
        if (!node || !module) continue;
        modules[*module].push_back(static_cast<std::size_t>(*node));
    }
    return modules;
}

// Each run has its own pair of files, so runs can overlap. A program that cannot be run, a
// non-zero exit status and an unreadable result all come back as errors, and no partial result is
// returned.
utils::Result<InfomapRun> infomap(const std::string& network, const Program& program) {
    const std::uint64_t hash = t1ha::t1ha0(network.data(), network.size(), 42);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
    // The process id and a counter keep runs of one network in the same second apart.
    const std::string base = fmt::format("graph_{:016X}_{}_{}_{}", hash, seconds, ::getpid(), RUN_COUNTER.fetch_add(1));
    const std::string net_name = base + ".net";
    const fs::path net_path = utils::dir::cache(net_name);
    const fs::path clu_path = utils::dir::cache(base + ".clu");
    if (!net_path.has_parent_path()) return utils::Error("Failed to get parent directory");
    const fs::path run_folder = net_path.parent_path();
    {
        // The stream lives in its own scope so that the file is closed before the program opens
        // it.
        std::ofstream out(net_path, std::ios::binary | std::ios::trunc);
        out << network;
        if (!out.flush()) return utils::Error(fmt::format("write {}", net_path.string()));
    }
    // The program runs inside the cache folder with a relative network name and "." as its output
    // folder, so the .clu file lands at `clu_path`. The fixed seed makes repeated runs of one
    // network comparable.
    auto status = utils::cmd::execute_command_hidden(
        program.path, {"--clu", "-2", "-d", "--seed", "42", net_name, "."}, run_folder, program.time_limit);
    if (!status) return std::move(status).error();
    if (*status != 0) {
        const std::string message = fmt::format("{} exited with status {}", program.path, *status);
        utils::log::error(LOG_TARGET, "Error: {}", message);
        return utils::Error(message);
    }
    auto text = read_text(clu_path);
    if (!text) return std::move(text).error();

    InfomapRun run;
    for (auto& [module, members] : parse_partition(*text)) {
        if (members.size() < 2) {
            // A module of one node is no community; its node is kept apart so that the caller can
            // try it again.
            run.singles.insert(run.singles.end(), members.begin(), members.end());
        } else {
            run.modules.emplace(module, std::move(members));
        }
    }
    // The result is already in memory, so a failed removal does not fail the run.
    std::error_code ignored;
    fs::remove(net_path, ignored);
    fs::remove(clu_path, ignored);
    return run;
}

// Two triangles, 1-2-3 and 4-5-6, joined by the single link 1-4. Each link is listed in both
// directions because the program is run with directed links.
std::string test_network() {
    return "\n#source target [weight]\n1 2\n1 3\n1 4\n2 1\n2 3\n3 2\n3 1\n4 1\n4 5\n4 6\n5 4\n5 6\n6 5\n6 4\n";
}

// Returns only the modules; nodes the run left single are not reported.
utils::Result<ModuleMap> test_infomap(const Program& program) {
    auto run = infomap(test_network(), program);
    if (!run) {
        utils::log::error(LOG_TARGET, "infomap error: {}", run.error().describe());
        return std::move(run).error();
    }
    return std::move(run->modules);
}

namespace fces {

// Vectors without any edge in `graph` never become nodes and so appear in no community. A failure
// of either run fails the whole partition, even when the first run succeeded, and leaves the
// fallback to the caller.
utils::Result<std::map<std::uint64_t, std::vector<std::size_t>>> infomap_es_partition(const GraphEdge& graph,
                                                                                     const Program& program) {
    // 1. Nodes in order of first appearance.
    std::vector<std::size_t> nodes;
    {
        std::vector<bool> seen(graph.size, false);
        for (const Edge& edge : graph.edges) {
            for (const std::size_t v : {edge.source, edge.target}) {
                if (v < graph.size && !seen[v]) {
                    seen[v] = true;
                    nodes.push_back(v);
                }
            }
        }
    }
    const std::size_t n = nodes.size();
    // Both rules meet at 160 nodes, where half is 80. Smaller graphs use half their nodes: 50
    // nodes give lists of 25.
    const std::size_t k = n < 160 ? n / 2 : MAX_NEIGHBOURS;

    // 2-4. The k most similar nodes of each node (itself included), their clamped similarity
    // and the row-normalised transition weights exp(-4 s).
    std::vector<std::uint32_t> neighbours(n * k);
    std::vector<float> weights(n * k);
    utils::parallel::for_each_chunk(n, 0, [&](std::size_t begin, std::size_t end) {
        std::vector<std::uint32_t> order(n);
        std::vector<float> values(n);
        for (std::size_t r = begin; r < end; ++r) {
            // NaN ranks last.
            for (std::size_t c = 0; c < n; ++c) {
                const float v = graph.at(nodes[r], nodes[c]);
                values[c] = std::isnan(v) ? -std::numeric_limits<float>::infinity() : v;
            }
            std::iota(order.begin(), order.end(), 0U);
            // Largest first, equal values in node order.
            const auto before = [&](std::uint32_t a, std::uint32_t b) {
                return values[a] > values[b] || (values[a] == values[b] && a < b);
            };
            // Only the first k places need sorting. Breaking ties by index gives a full order, so
            // equal similarities pick the same neighbours on every run.
            std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end(), before);
            double sum = 0;
            for (std::size_t j = 0; j < k; ++j) {
                neighbours[r * k + j] = order[j];
                // A NaN, held as minus infinity, becomes 0 here.
                const float s = std::clamp(values[order[j]], 0.0F, 1.0F);
                const float w = std::exp(-2.0F * (2.0F - 2.0F * (1.0F - s)));
                weights[r * k + j] = w;
                sum += w;
            }
            // After this each row sums to about 1, which keeps the agreement computed below
            // between 0 and 1 up to rounding.
            for (std::size_t j = 0; j < k; ++j) weights[r * k + j] = static_cast<float>(weights[r * k + j] / sum);
        }
    });

    // 5-6. Agreement of each node's neighbourhood with its neighbours' neighbourhoods.
    std::vector<float> agreement(n * k, 0.0F);
    // Each chunk allocates its own k x k table, so chunks hold at least 200 nodes to make that
    // worthwhile. 20000 nodes give chunks of 313.
    const std::size_t chunk = std::max<std::size_t>((n + 63) / 64, 200);
    utils::parallel::for_each_chunk(n, chunk, [&](std::size_t begin, std::size_t end) {
        std::vector<int> position(n, -1);
        std::vector<float> m(k * k);
        for (std::size_t r = begin; r < end; ++r) {
            // Maps a node to its place in r's list, with -1 for nodes outside it, so shared
            // neighbours are found without searching the list.
            for (std::size_t j = 0; j < k; ++j) position[neighbours[r * k + j]] = static_cast<int>(j);
            std::fill(m.begin(), m.end(), 0.0F);
            for (std::size_t i = 0; i < k; ++i) {
                const std::size_t nb = neighbours[r * k + i];
                for (std::size_t j = 0; j < k; ++j) {
                    const int at = position[neighbours[nb * k + j]];
                    // Row i of m holds the weights of r's i-th neighbour, rearranged into the
                    // column order of r's own list; neighbours they do not share stay 0.
                    if (at >= 0) m[i * k + static_cast<std::size_t>(at)] = weights[nb * k + j];
                }
            }
            for (std::size_t i = 0; i < k; ++i) {
                // Column 0 is the top entry of r's list. A neighbour whose own list lacks that
                // entry keeps an agreement of 0.
                if (m[i * k] == 0.0F) continue;
                float sum = 0;
                for (std::size_t c = 0; c < k; ++c) {
                    if (m[i * k + c] != 0.0F) sum += weights[r * k + c] + m[i * k + c];
                }
                // Averages the two weights over the shared nodes. If one node is shared, with
                // weight 0.5 in r's row and 0.4 in the neighbour's, the agreement is 0.45;
                // identical rows reach about 1.
                agreement[r * k + i] = 0.5F * sum;
            }
            // Resets only the k places that were set, which is cheaper than clearing all n.
            for (std::size_t j = 0; j < k; ++j) position[neighbours[r * k + j]] = -1;
        }
    });

    // 7-8. Links along each node's neighbour list until the first weak one.
    std::string network;
    std::vector<std::size_t> isolated;
    for (std::size_t r = 0; r < n; ++r) {
        bool linked = false;
        for (std::size_t j = 0; j < k; ++j) {
            const std::size_t t = neighbours[r * k + j];
            if (t == r) continue;
            const float x = 1.0F - agreement[r * k + j];
            // Neighbours come most similar first, and the first weak one ends the list, so a
            // stronger agreement further down is not used.
            if (std::isnan(x) || x > EDGE_SCORE_LIMIT) break;
            if (!network.empty()) network += '\n';
            network += fmt::format("{} {} {}", r, t, 1.0F - x);
            linked = true;
        }
        // Only outgoing links count here, as the links are directed.
        if (!linked) isolated.push_back(r);
    }

    // 9-10. First run.
    auto first = infomap(network, program);
    if (!first) {
        utils::log::error(LOG_TARGET, "cluster Error: {}", first.error().describe());
        return std::move(first).error();
    }
    std::map<std::uint64_t, std::vector<std::size_t>> result;
    for (const auto& [module, members] : first->modules) result[module] = translate(members, nodes);

    // 11-13. Nodes left alone get a second run among themselves.
    std::vector<std::size_t> leftovers = isolated;
    leftovers.insert(leftovers.end(), first->singles.begin(), first->singles.end());
    if (leftovers.empty()) return result;
    std::string second_network;
    for (const std::size_t a : leftovers) {
        for (const std::size_t b : leftovers) {
            // The single nodes come from the program's output, so their numbers are checked before
            // they index `nodes`.
            if (a >= n || b >= n) continue;
            if (!second_network.empty()) second_network += '\n';
            // Here the weight is the plain similarity, and every ordered pair is written, a node
            // with itself included, without a threshold.
            second_network += fmt::format("{} {} {}", a, b, graph.at(nodes[a], nodes[b]));
        }
    }
    auto second = infomap(second_network, program);
    if (!second) return std::move(second).error();
    // Numbered past the first run's largest module, so no community of it is overwritten.
    const std::uint64_t offset = result.empty() ? 0 : result.rbegin()->first + 1;
    for (const auto& [module, members] : second->modules) result[module + offset] = translate(members, nodes);
    return result;
}

}  // namespace fces

}  // namespace tesvani::cluster::algorithm::cluster_by_infomap
