/*
 * Times three database paths with Google Benchmark: decoding a stored feature array from text,
 * inserting image rows inside a transaction, and turning query results into image entities. The
 * decode case works on a string in memory, while the other two each open a fresh library in a
 * temporary directory that is deleted afterwards. Setup stays outside the timed loops, and the
 * processed byte or item counts turn the times into throughput.
 */
#include "database/database.h"
#include "database/entity/features.h"
#include "database/entity/images.h"
#include "database/url.h"

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {
using namespace tesvani::database;

// Values repeat after 97 entries and run from -0.5 (i = 0) to about 0.685 (i = 96), so negative
// and positive numbers with many digits both get parsed.
std::string feature_text(int count) {
    std::string text = "[";
    for (int i = 0; i < count; ++i) {
        if (i > 0) text += ',';
        text += fmt::format("{}", (i % 97) * 0.0123456789 - 0.5);
    }
    return text + "]";
}

// A vector-store rebuild decodes one 768-float array per image row; 100k rows must stay in
// the order of a second.
void BM_DecodeFeatures768(benchmark::State& state) {
    const entity::Json column{feature_text(768)};
    for (auto _ : state) {
        auto vector = entity::decode_features(column);
        benchmark::DoNotOptimize(vector);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(column.text.size()));
}
BENCHMARK(BM_DecodeFeatures768);

struct BenchDatabase {
    BenchDatabase() {
        // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable string.
        std::string pattern = (std::filesystem::temp_directory_path() / "tesvani-bench-XXXXXX");
        dir = mkdtemp(pattern.data());
        pool.emplace(*open_library(*build_database_url(std::nullopt, dir, true)));
    }
    // The connection is closed before its directory is removed, as the pool member would otherwise
    // outlive the files.
    ~BenchDatabase() {
        (void)pool->close();
        std::filesystem::remove_all(dir);
    }
    std::filesystem::path dir;
    std::optional<Connection> pool;
};

// Indexing inserts image rows in transactions of up to 200.
void BM_InsertImagesInTransaction(benchmark::State& state) {
    BenchDatabase db;
    // Keeps counting across iterations: the second transaction starts at 200, so no path or hash
    // repeats within this database.
    int next = 0;
    for (auto _ : state) {
        auto done = db.pool->transaction([&](Session& session) -> tesvani::utils::Result<void> {
            for (int i = 0; i < 200; ++i, ++next) {
                entity::images::ActiveModel row;
                row.name = std::string("a.jpg");
                row.path = fmt::format("/p/{}.jpg", next);
                row.folder = std::string("/p");
                row.size = 1;
                row.mime = std::string("image/jpeg");
                row.file_hash = fmt::format("{:016X}", next);
                row.created_at = entity::DateTime::now_utc();
                if (auto id = entity::images::insert(session, row); !id) return std::move(id).error();
            }
            return tesvani::utils::ok();
        });
        if (!done) state.SkipWithError(done.error().describe().c_str());
    }
    state.SetItemsProcessed(state.iterations() * 200);
}
BENCHMARK(BM_InsertImagesInTransaction);

// A list page reads 20 to 10000 rows through the row reader.
void BM_ReadImageRows(benchmark::State& state) {
    BenchDatabase db;
    (void)db.pool->execute_batch(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
        "INSERT INTO images (name, path, folder, size, mime, file_hash, created_at) "
        "SELECT 'a.jpg', '/p/' || i, '/p', 1, 'image/jpeg', 'H', '2024-01-01T00:00:00Z' FROM n;");
    const std::string sql = "SELECT " + entity::images::select_list() + " FROM images";
    for (auto _ : state) {
        auto rows = db.pool->query(sql);
        std::size_t read = 0;
        // Adds 1 for each row that converts, so a failed conversion lowers the count without
        // stopping the run.
        for (const auto& row : *rows) read += entity::images::from_row(row).has_value();
        benchmark::DoNotOptimize(read);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ReadImageRows);

}  // namespace
