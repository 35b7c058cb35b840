/*
 * Builds a throwaway library of random embeddings and labels, then times how long grouping them
 * takes. The setup runs in a fixed order: a temporary work folder, the database inside it, the
 * rows in one transaction, then the rebuild of the vector store. The timed loop measures a plain
 * read and a grouping through the same pool, and a last grouping without the store follows outside
 * it. Pool and store are closed before the folder is deleted.
 */
#include "database/database.h"
#include "database/url.h"
#include "utils/env.h"
#include "vector/grouping.h"
#include "vector/image_embedding.h"

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

namespace {
using namespace tesvani;

constexpr int ROWS = 100'000;
constexpr int DIMENSION = 768;
constexpr int LABELS = 20;

// Yields a bracketed list such as "[0.1234,-1.0000]", with 768 numbers of four decimals and no
// comma before the first. Each call advances the caller's generator, so successive vectors differ.
std::string vector_text(std::mt19937& random) {
    std::normal_distribution<float> value(0.0F, 1.0F);
    std::string text = "[";
    for (int i = 0; i < DIMENSION; ++i) {
        if (i > 0) text += ',';
        text += fmt::format("{:.4f}", value(random));
    }
    return text + "]";
}

// Whole-library stored-vector grouping of 100,000 embeddings against 20 labels, next to a plain
// read of the same rows: the grouping should stay within twice the read. The vector store was
// rebuilt after the rows were written, as the indexing pass leaves it. A second run without the
// store (every vector decoded from its text) is printed beside it.
void BM_StoredVectorGroupingAgainstPlainRead(benchmark::State& state) {
    // mkdtemp overwrites the six trailing X characters in place, so the pattern has to be a
    // writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "tesvani-bench-XXXXXX");
    const std::filesystem::path dir = mkdtemp(pattern.data());
    utils::env::set("TESVANI_WORK_DIR", dir.string());
    auto pool = *database::open_library(*database::build_database_url(std::nullopt, dir, true));
    // The fixed seed repeats the same sequence of vectors on every run with the same standard
    // library.
    std::mt19937 random(7);
    (void)pool.transaction([&](database::Session& session) -> utils::Result<void> {
        for (int i = 0; i < ROWS; ++i) {
            // The multiplication is done in 64 bits and does not wrap for these row numbers, so
            // every hash is distinct: 1 gives "000000009e3779b1".
            const std::string hash = fmt::format("{:016x}", i * 2654435761ULL);
            (void)session.execute("INSERT INTO embeddings (file_hash, vector) VALUES (?, ?)", {hash, vector_text(random)});
            (void)session.execute(
                "INSERT INTO images (name, path, folder, size, mime, file_hash, created_at) "
                "VALUES (?, ?, '/lib', 1, 'image/jpeg', ?, '2024-01-01T00:00:00+00:00')",
                {hash + ".jpg", "/lib/" + hash + ".jpg", hash});
        }
        for (int l = 0; l < LABELS; ++l) {
            (void)session.execute(
                "INSERT INTO virtual_directories (name, parent_id, type, features, created_at) "
                "VALUES (?, 0, 'semantic', ?, '2024-01-01T00:00:00+00:00')",
                {fmt::format("label {}", l), vector_text(random)});
        }
        return utils::ok();
    });
    if (auto rebuilt = vector::image_embedding::rebuild(pool); !rebuilt) {
        state.SkipWithError(rebuilt.error().describe().c_str());
        return;
    }
    const auto store = vector::image_embedding::embedding_table();

    double plain = 0, grouping = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        std::size_t bytes = 0;
        // The lease lives until the end of the iteration, so this connection is still held while
        // the grouping runs.
        auto lease = pool.acquire();
        (void)lease->for_each("SELECT file_hash, vector FROM embeddings", {}, [&](const database::Row& row) {
            // Adding up the sizes makes the read touch each vector's text.
            bytes += row.at(1).text()->size();
            return utils::ok();
        });
        benchmark::DoNotOptimize(bytes);
        plain = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        start = std::chrono::steady_clock::now();
        auto done = vector::grouping::execute(vector::grouping::Family::Semantics, {}, pool,
                                              std::nullopt, store ? &*store : nullptr);
        grouping = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!done) state.SkipWithError(done.error().describe().c_str());
        // Only the grouping counts as the benchmark's reported time; the plain read appears just
        // in the counters.
        state.SetIterationTime(grouping);
    }
    const auto start = std::chrono::steady_clock::now();
    (void)vector::grouping::execute(vector::grouping::Family::Semantics, {}, pool, std::nullopt);
    const double text_only =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["plain_read_s"] = plain;
    state.counters["grouping_s"] = grouping;
    // A read of 1.5 s and a grouping of 2.4 s give 1.6. The goal of 2 is printed, not enforced.
    state.counters["ratio"] = grouping / plain;
    state.counters["text_only_s"] = text_only;
    fmt::print(
        "plain read {:.3f} s, grouping {:.3f} s, ratio {:.2f} (goal <= 2); "
        "again without the store {:.3f} s, ratio {:.2f}\n",
        plain, grouping, grouping / plain, text_only, text_only / plain);
    (void)pool.close();
    vector::image_embedding::close();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StoredVectorGroupingAgainstPlainRead)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
