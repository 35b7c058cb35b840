// The vector store and the clustering against their anchors, measured in the same run:
// top-10 search next to numpy (matmul + argpartition), the rebuild next to a plain SELECT of
// the same rows, and the community detection next to python3-igraph on the same network.
#include "cluster/algorithm.h"
#include "cluster/algorithm/cluster_by_infomap.h"
#include "database/connection.h"
#include "database/database.h"
#include "database/url.h"
#include "utils/cmd.h"
#include "utils/env.h"
#include "utils/parallel.h"
#include "vector/image_embedding.h"

#include "processor_time.h"

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tesvani;

constexpr std::size_t ROWS = 100'000;
constexpr std::size_t DIM = 768;
constexpr std::size_t QUERIES = 50;
constexpr std::size_t TOP = 10;

// mkdtemp creates the folder and writes its name over the X's in place, so the pattern must be a
// writable string. Whoever asks for the folder removes it.
fs::path temp_folder(const std::string& name) {
    std::string pattern = (fs::temp_directory_path() / (name + "-XXXXXX")).string();
    return fs::path(::mkdtemp(pattern.data()));
}

// Collects the command's standard output only. The exit status is dropped, so a command that fails
// or cannot start shows up as empty or short text; callers that read numbers from it then find 0.
std::string run_output(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

// Unit-length random rows: the dot product orders them as the cosine does.
std::vector<float> unit_rows(std::size_t rows, std::size_t dim, std::uint32_t seed) {
    // A fixed seed makes every run see the same rows. Callers pass different seeds, so that the
    // queries are not rows of the matrix they search.
    std::mt19937 random(seed);
    std::normal_distribution<float> normal;
    std::vector<float> out(rows * dim);
    for (std::size_t r = 0; r < rows; ++r) {
        double sum = 0;
        for (std::size_t c = 0; c < dim; ++c) sum += double(out[r * dim + c] = normal(random)) * out[r * dim + c];
        const float scale = static_cast<float>(1 / std::sqrt(sum));
        for (std::size_t c = 0; c < dim; ++c) out[r * dim + c] *= scale;
    }
    return out;
}

// Writes the bare values with no header, so the reader must be told the row count and the width
// separately.
void write_floats(const fs::path& path, const std::vector<float>& values) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(values.data()),
                                                 static_cast<std::streamsize>(values.size() * sizeof(float)));
}

// The library may call this several times with growing iteration counts to reach the minimum time,
// and each call repeats the whole set-up: table, numpy runs and comparison. Only the loop over
// `state` is timed.
void BM_SearchTop10Of100kx768(benchmark::State& state) {
    const fs::path dir = temp_folder("tesvani-bench-search");
    const std::vector<float> matrix = unit_rows(ROWS, DIM, 1);
    const std::vector<float> queries = unit_rows(QUERIES, DIM, 2);
    vector::table_file::Columns columns;
    for (std::size_t r = 0; r < ROWS; ++r) {
        // Each hash is the row number as text, which is the form in which numpy's answers are
        // compared with ours further down.
        columns.ids.push_back(static_cast<std::int32_t>(r));
        columns.hashes.push_back(std::to_string(r));
    }
    columns.matrix = matrix;
    // The table must be committed before the engine opens the folder.
    auto staged = vector::table_file::Staged::write(dir / "image_embedding.table", DIM, columns, ROWS);
    if (!staged || !staged->commit()) {
        state.SkipWithError("table not written");
        return;
    }
    // Drops this copy of the matrix before searching: 100,000 x 768 floats are about 307 MB.
    // `matrix` itself is still needed for numpy's input file.
    columns = {};
    auto engine = vector::image_embedding::SearchEngine::open(dir);
    if (!engine) {
        state.SkipWithError("store not opened");
        return;
    }

    write_floats(dir / "matrix.f32", matrix);
    write_floats(dir / "queries.f32", queries);
    // numpy's BLAS at its default threads and at a few fixed counts: the anchor is its best.
    const auto numpy_run = [&](const std::string& threads) {
        // An empty `threads` sets nothing and leaves the choice to the BLAS. "4" gives
        // "OMP_NUM_THREADS=4 OPENBLAS_NUM_THREADS=4 ", whose last space separates it from the
        // program path.
        const std::string env = threads.empty() ? "" : fmt::format("OMP_NUM_THREADS={0} OPENBLAS_NUM_THREADS={0} ", threads);
        return run_output(fmt::format("{}/usr/bin/python3 {}/anchors/numpy_search.py {} {} {} {} {} {}", env,
                                      TESVANI_SOURCE_DIR "/bench", (dir / "matrix.f32").string(), ROWS, DIM,
                                      (dir / "queries.f32").string(), QUERIES, TOP));
    };
    // This stream is read in two steps: the time per query first, then, in the comparison below,
    // 10 ids for each of the 50 queries. Nothing else may read from it in between.
    std::istringstream anchor(numpy_run(""));
    double numpy_ms = 0;
    anchor >> numpy_ms;
    const double numpy_default_ms = numpy_ms;
    int numpy_threads = 0;
    for (const int threads : {1, 2, 4, 8}) {
        std::istringstream run(numpy_run(std::to_string(threads)));
        double ms = 0;
        run >> ms;
        // A run that printed no time leaves `ms` at 0 and is passed over. If the default run
        // printed none, `numpy_ms` stays 0, no fixed count can beat it, and the ratio is reported
        // as 0.
        if (ms > 0 && ms < numpy_ms) {
            numpy_ms = ms;
            numpy_threads = threads;
        }
    }
    std::size_t same_top = 0;
    for (std::size_t q = 0; q < QUERIES; ++q) {
        std::vector<std::string> expected(TOP);
        for (auto& id : expected) anchor >> id;
        // Vector equality asks for the same ids in the same order. The bound of -2 lies below any
        // dot product of unit vectors, which is at least -1. This pass also runs each query once
        // before the timed loop.
        auto found = engine->search(std::span<const float>(queries.data() + q * DIM, DIM), TOP, -2.0F);
        if (found && *found == expected) ++same_top;
    }

    // Counts the iterations and picks the query, wrapping round so that iteration 50 uses query 0
    // again. After the loop it is the divisor for the mean time.
    std::size_t q = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto found = engine->search(std::span<const float>(queries.data() + (q++ % QUERIES) * DIM, DIM), TOP, -2.0F);
        benchmark::DoNotOptimize(found);
    }
    const double ours_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / double(q);
    state.counters["ms_per_query"] = ours_ms;
    state.counters["numpy_ms_per_query"] = numpy_ms;
    state.counters["numpy_default_ms_per_query"] = numpy_default_ms;
    state.counters["numpy_threads"] = numpy_threads;
    state.counters["ratio"] = numpy_ms > 0 ? ours_ms / numpy_ms : 0;
    state.counters["same_top10_of_50"] = static_cast<double>(same_top);
    state.counters["scan_threads"] = static_cast<double>(utils::parallel::thread_count());
    state.SetLabel(fmt::format("numpy anchor {:.2f} ms/query at {} threads (0: its default)", numpy_ms, numpy_threads));
    fs::remove_all(dir);
}
BENCHMARK(BM_SearchTop10Of100kx768)->Unit(benchmark::kMillisecond)->MinTime(3);

// The library database of a rebuild: 100,000 embeddings of 768 values as JSON text.
struct RebuildLibrary {
    RebuildLibrary() {
        dir = temp_folder("tesvani-bench-rebuild");
        utils::env::set("TESVANI_WORK_DIR", dir.string());
        auto url = database::build_database_url(std::nullopt, dir, true);
        auto opened = database::open_library(*url);
        pool.emplace(std::move(*opened));
        const std::vector<float> rows = unit_rows(ROWS, DIM, 3);
        // All rows go into one transaction. The first insert that fails ends the loop with its
        // error, and the benchmark sees that as `ok` being false.
        auto written = pool->transaction([&](database::Session& session) -> utils::Result<void> {
            for (std::size_t r = 0; r < ROWS; ++r) {
                std::string json = "[";
                // fmt prints the shortest text that reads back as the same float, so the JSON
                // loses no precision.
                for (std::size_t c = 0; c < DIM; ++c) json += (c ? "," : "") + fmt::format("{}", rows[r * DIM + c]);
                json += "]";
                // The row number padded to 64 hexadecimal digits gives each row its own hash: row
                // 255 becomes 62 zeros and "ff".
                auto done = session.execute("INSERT INTO embeddings (file_hash, vector) VALUES (?, ?)",
                                            {fmt::format("{:064x}", r), json});
                if (!done) return std::move(done).error();
            }
            return {};
        });
        ok = written.has_value();
    }
    // The pool is closed before the folder handed to the database is deleted.
    ~RebuildLibrary() {
        (void)pool->close();
        fs::remove_all(dir);
    }
    fs::path dir;
    std::optional<database::Connection> pool;
    bool ok = false;
};

void BM_RebuildOf100kEmbeddings(benchmark::State& state) {
    RebuildLibrary library;
    if (!library.ok) {
        state.SkipWithError("library not written");
        return;
    }
    // Anchor: reading the same rows with a plain SELECT, every value copied out, on one thread
    // where the rebuild reads on several: processor time is printed beside the wall time.
    const double select_cpu_start = bench::processor_time().self;
    const auto select_start = std::chrono::steady_clock::now();
    std::size_t bytes = 0;
    // Two passes are averaged, which is why the wall time, the processor time and the byte count
    // are each halved later.
    for (int pass = 0; pass < 2; ++pass) {
        auto lease = library.pool->acquire();
        (void)lease->for_each("SELECT id, file_hash, vector FROM embeddings", {}, [&](const database::Row& row) {
            // Adding up the sizes makes the loop use each vector text; a row without text adds 0.
            bytes += row.at(2).text() ? row.at(2).text()->size() : 0;
            return utils::Result<void>{};
        });
    }
    const double select_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - select_start).count() / 2;
    // The `self` figure covers all threads of this process, so a rebuild that keeps four threads
    // busy for 2 s counts as 8 s here. Comparing both ratios shows how much of the speed comes
    // from threads.
    const double select_cpu = (bench::processor_time().self - select_cpu_start) / 2;

    const double cpu_start = bench::processor_time().self;
    const auto start = std::chrono::steady_clock::now();
    int runs = 0;
    for (auto _ : state) {
        auto rebuilt = vector::image_embedding::rebuild(*library.pool);
        if (!rebuilt) state.SkipWithError(rebuilt.error().describe().c_str());
        ++runs;
    }
    const double ours_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / runs;
    const double ours_cpu = (bench::processor_time().self - cpu_start) / runs;
    state.counters["rebuild_s"] = ours_s;
    state.counters["select_s"] = select_s;
    state.counters["ratio"] = ours_s / select_s;
    state.counters["rebuild_cpu_s"] = ours_cpu;
    state.counters["select_cpu_s"] = select_cpu;
    state.counters["cpu_ratio"] = ours_cpu / select_cpu;
    state.counters["json_mb"] = double(bytes) / 2 / 1e6;
}
// A fixed count spares the trial runs that a minimum time would need, each of which would write
// the library again.
BENCHMARK(BM_RebuildOf100kEmbeddings)->Unit(benchmark::kSecond)->Iterations(3);

// 10,000 vectors of 512 values around 200 centres: within a group the cosine is about 0.9.
std::vector<std::vector<float>> clustered_vectors() {
    constexpr std::size_t count = 10'000, groups = 200, dim = 512;
    const std::vector<float> centres = unit_rows(groups, dim, 4);
    std::mt19937 random(5);
    std::normal_distribution<float> noise(0.0F, 0.02F);
    std::vector<std::vector<float>> out(count, std::vector<float>(dim));
    for (std::size_t i = 0; i < count; ++i) {
        // The modulo deals 50 vectors to each centre. The noise adds about 512 x 0.02 x 0.02 = 0.2
        // to a squared length of 1, so a vector's cosine is about 1 / sqrt(1.2) = 0.91 with its
        // centre and 1 / 1.2 = 0.83 with another member. Both lie above the 0.7 given to the
        // clustering.
        for (std::size_t c = 0; c < dim; ++c) out[i][c] = centres[(i % groups) * dim + c] + noise(random);
    }
    return out;
}

void BM_AdvancedClusterOf10k(benchmark::State& state) {
    const fs::path dir = temp_folder("tesvani-bench-cluster");
    utils::env::set("TESVANI_WORK_DIR", dir.string());
    const std::string program = std::string(TESVANI_BINARY_DIR) + "/infomap";
    // A wrapper keeps a copy of the first network the clustering hands to the program.
    const fs::path wrapper = dir / "infomap-wrapper";
    // The sixth argument is the network file, as in the direct call further down; a change in the
    // argument order must be made here too. `exec` replaces the shell, so the caller gets the
    // program's own exit status. The temporary stream closes at the end of this statement, which
    // matters because Linux refuses to execute a file still open for writing.
    std::ofstream(wrapper) << fmt::format("#!/bin/sh\n[ -e {0}/first.net ] || cp \"$6\" {0}/first.net\nexec {1} \"$@\"\n",
                                          dir.string(), program);
    fs::permissions(wrapper, fs::perms::owner_all);
    const auto owned = clustered_vectors();
    std::vector<cluster::algorithm::Vector> vectors(owned.begin(), owned.end());

    std::size_t groups = 0;
    for (auto _ : state) {
        auto result = cluster::algorithm::advanced_cluster(vectors, 0.7F, {wrapper.string()});
        groups = result.size();
    }
    state.counters["groups"] = static_cast<double>(groups);

    // The program alone next to python3-igraph, on the captured network, one trial each.
    const fs::path network = dir / "first.net";
    // This time includes starting the process. The run uses the program itself, not the wrapper,
    // with the work folder as its directory so that the relative names resolve there.
    const auto start = std::chrono::steady_clock::now();
    auto ran = utils::cmd::execute_command_hidden(program, {"--clu", "-2", "-d", "--seed", "42", "first.net", "."}, dir);
    const double ours_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::istringstream anchor(
        run_output(fmt::format("/usr/bin/python3 {}/anchors/igraph_infomap.py {}", TESVANI_SOURCE_DIR "/bench", network.string())));
    double igraph_total_s = 0, igraph_detect_s = 0, igraph_communities = 0;
    // The script prints its total time, its detection time and the community count, in this order.
    // Missing output leaves the total at 0, which the next check treats as a failed comparison.
    anchor >> igraph_total_s >> igraph_detect_s >> igraph_communities;
    if (!ran || *ran != 0 || igraph_total_s <= 0) state.SkipWithError("infomap comparison did not run");
    state.counters["infomap_s"] = ours_s;
    state.counters["igraph_s"] = igraph_total_s;
    state.counters["igraph_detect_s"] = igraph_detect_s;
    state.counters["ratio"] = igraph_total_s > 0 ? ours_s / igraph_total_s : 0;
    std::ifstream text(network);
    std::string line;
    std::size_t links = 0;
    while (std::getline(text, line)) ++links;
    state.counters["links"] = static_cast<double>(links);
    fs::remove_all(dir);
}
BENCHMARK(BM_AdvancedClusterOf10k)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
