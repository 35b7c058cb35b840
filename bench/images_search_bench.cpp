#include "database/database.h"
#include "database/url.h"
#include "utils/env.h"
#include "vector/image_embedding.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

// The anchors of bench/images_search.sh, run on the library that script seeded: one bare
// vector-store search of 20 rows and one bare bucket GROUP BY of the day time-cluster. The
// library file comes from TESVANI_BENCH_DB; the store lives in TESVANI_WORK_DIR as for
// the server. Without the variable there is nothing to measure.
namespace {
using namespace tesvani;

std::optional<database::Connection> library() {
    static std::optional<database::Connection> pool = []() -> std::optional<database::Connection> {
        auto file = utils::env::get("TESVANI_BENCH_DB");
        if (!file) return std::nullopt;
        auto url = database::build_database_url("sqlite://" + *file, std::filesystem::path(*file).parent_path(),
                                                true);
        if (!url) return std::nullopt;
        auto opened = database::open_library(*url);
        if (!opened) return std::nullopt;
        return std::move(*opened);
    }();
    return pool;
}

void BM_BareVectorSearch20(benchmark::State& state) {
    auto pool = library();
    if (!pool) {
        state.SkipWithError("TESVANI_BENCH_DB is not set");
        return;
    }
    std::mt19937 random(3);
    std::normal_distribution<float> value(0.0F, 1.0F);
    std::vector<float> query(768);
    for (float& x : query) x = value(random);
    (void)vector::image_embedding::search(*pool, query, 20, std::nullopt);  // loads the store
    for (auto _ : state) {
        benchmark::DoNotOptimize(vector::image_embedding::search(*pool, query, 20, std::nullopt));
    }
}
BENCHMARK(BM_BareVectorSearch20)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_BareDayBucketGroupBy(benchmark::State& state) {
    auto pool = library();
    if (!pool) {
        state.SkipWithError("TESVANI_BENCH_DB is not set");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(pool->query(
            "SELECT strftime('%Y%m%d', datetime(date_time, '8 hours')) AS year FROM images "
            "WHERE date_time NOTNULL AND deleted_at IS NULL GROUP BY year ORDER BY year"));
    }
}
BENCHMARK(BM_BareDayBucketGroupBy)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace
