// The first index scan of a folder of 12-megapixel JPEGs with camera EXIF and a GPS position
// (walk, known-file test, metadata read, rows written, hand-over to analysis), next to
// `exiftool -json -n` run in batches on the same files with as many processes as preprocessing
// has workers (each reading at least 500 files, its batch named again), in the same run, both with the thumbnails the first scan makes and with them
// already made; then a second pass over the same, now analysed, rows. Each row prints its rate
// and its ratio to the row it is compared with ("vs_anchor", "vs_first_scan").
#include "database/connection.h"
#include "database/database.h"
#include "image_task/pool/common/preprocessing.h"
#include "image_task/pool/cpu.h"
#include "image_task/pool/file_hashset.h"
#include "image_task/pool/parallel/direct_cache.h"
#include "utils/dir.h"
#include "utils/env.h"

#include "photo_files.h"
#include "processor_time.h"

#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <rgeo/rgeo.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tesvani;
namespace pre = image_task::pool::common::preprocessing;

constexpr int PHOTO_COUNT = 200;

double anchor_rate = 0;
double first_scan_rate = 0;

// The photos, a library database opened as the process's own, and the workers of this machine.
struct Library {
    fs::path root = fs::temp_directory_path() / fmt::format("tesvani-index-scan-{}", ::getpid());
    fs::path photos = fs::temp_directory_path() / "tesvani-bench-index-scan";
    std::vector<std::string> files;
    std::size_t workers = 1;

    Library() {
        if (vips_init("index_scan_bench") != 0) std::abort();
        rgeo::prepare();
        fs::create_directories(root);
        fs::create_directories(photos);
        for (int i = 0; i < PHOTO_COUNT; ++i) {
            const auto path = photos / fmt::format("IMG_{:04}.jpg", i);
            if (!fs::exists(path)) bench::write_photo(path, i);
            files.push_back(path.string());
        }
        utils::env::set("TESVANI_WORK_DIR", root.string());
        utils::env::set("TESVANI_DATABASE_URL", "sqlite://" + (root / "library.db").string());
        database::configure_library();
        if (!database::init()) std::abort();
        const auto cpus = image_task::pool::cpu_counts();
        workers = pre::worker_count(cpus.physical, cpus.logical);
    }
    ~Library() {
        (void)database::database_close();
        fs::remove_all(root);
    }
};

Library& library() {
    static Library lib;
    return lib;
}

double rate(std::size_t photos, std::chrono::steady_clock::duration took) {
    return static_cast<double>(photos) / std::chrono::duration<double>(took).count();
}

// One pass of 200 photos takes a few hundred milliseconds, so a single pass swings with whatever
// else the machine runs; each row reports the median of its passes.
double median(std::vector<double> rates) {
    std::sort(rates.begin(), rates.end());
    return rates.empty() ? 0 : rates[rates.size() / 2];
}

// One first scan of the folder; with `thumbnails`, the thumbnail cache is emptied first, so the
// pass makes them as a user's first scan does, else it finds the last pass's and only the rows
// are new. Returns the photos per second and the processor seconds.
std::pair<double, double> first_scan(Library& lib, bool thumbnails) {
    auto conn = database::connection();
    (void)conn->execute("DELETE FROM images");
    pre::clear_hash_caches();
    image_task::pool::file_hashset::clear();
    if (thumbnails) fs::remove_all(utils::dir::cache("thumb"));
    pre::ChunkWorkers workers(lib.workers);
    const double cpu = bench::processor_time().self;
    const auto start = std::chrono::steady_clock::now();
    if (!pre::process_images({lib.photos.string()}, workers)) std::abort();
    const double photos_per_s = rate(PHOTO_COUNT, std::chrono::steady_clock::now() - start);
    const double used = bench::processor_time().self - cpu;
    // The analysis of the photos handed over is not this row's work, nor the next one's:
    // it is dropped before the next pass is timed.
    image_task::pool::parallel::direct_cache::stop();
    return {photos_per_s, used};
}

// Files each exiftool process reads at least (its batch named again and again), so that its
// start is a small part of its time.
constexpr std::size_t EXIFTOOL_FILES = 500;

// exiftool's batches, the first scan that makes the thumbnails and the first scan that finds
// them, taking turns in every round.
void BM_first_scan(benchmark::State& state) {
    auto& lib = library();
    std::vector<std::string> batches(lib.workers);
    for (std::size_t i = 0; i < lib.files.size(); ++i) batches[i % lib.workers] += " " + lib.files[i];
    const std::size_t per_batch = (lib.files.size() + lib.workers - 1) / lib.workers;
    const std::size_t repeats = (EXIFTOOL_FILES + per_batch - 1) / per_batch;
    std::vector<std::string> lists(lib.workers);
    for (std::size_t i = 0; i < lib.workers; ++i) {
        for (std::size_t r = 0; r < repeats; ++r) lists[i] += batches[i];
    }
    std::vector<double> exiftool_rates, with_rates, rows_rates;
    double exiftool_cpu = 0, with_cpu = 0, rows_cpu = 0;
    for (auto _ : state) {
        const double children = bench::processor_time().children;
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> runs;
        for (const auto& list : lists) {
            runs.emplace_back([&list] {
                const auto command = "exiftool -json -n" + list + " > /dev/null";
                if (std::system(command.c_str()) != 0) std::abort();
            });
        }
        for (auto& run : runs) run.join();
        exiftool_rates.push_back(rate(PHOTO_COUNT * repeats, std::chrono::steady_clock::now() - start));
        exiftool_cpu += bench::processor_time().children - children;
        const auto [with_rate, with_used] = first_scan(lib, true);
        with_rates.push_back(with_rate);
        with_cpu += with_used;
        const auto [rows_rate, rows_used] = first_scan(lib, false);
        rows_rates.push_back(rows_rate);
        rows_cpu += rows_used;
    }
    anchor_rate = median(exiftool_rates);
    first_scan_rate = median(rows_rates);
    const double with_thumbnails = median(with_rates);
    const double photos = double(PHOTO_COUNT) * double(state.iterations());
    state.counters["processes"] = static_cast<double>(lib.workers);
    state.counters["exiftool_files_per_process"] = static_cast<double>(per_batch * repeats);
    state.counters["exiftool_photos_per_s"] = anchor_rate;
    state.counters["with_thumbnails_photos_per_s"] = with_thumbnails;
    state.counters["with_thumbnails_vs_anchor"] = with_thumbnails / anchor_rate;
    state.counters["rows_only_photos_per_s"] = first_scan_rate;
    state.counters["rows_only_vs_anchor"] = first_scan_rate / anchor_rate;
    state.counters["exiftool_cpu_ms_per_photo"] = exiftool_cpu * 1000 / (photos * static_cast<double>(repeats));
    state.counters["with_thumbnails_cpu_ms_per_photo"] = with_cpu * 1000 / photos;
    state.counters["rows_only_cpu_ms_per_photo"] = rows_cpu * 1000 / photos;
}

void BM_unchanged_pass(benchmark::State& state) {
    auto& lib = library();
    auto conn = database::connection();
    (void)conn->execute("UPDATE images SET features = '[1]', faces = 0, quality = 0.9, colors = '[]'");
    std::vector<double> rates;
    for (auto _ : state) {
        pre::clear_hash_caches();
        image_task::pool::file_hashset::clear();
        pre::ChunkWorkers workers(lib.workers);
        const auto start = std::chrono::steady_clock::now();
        if (!pre::process_images({lib.photos.string()}, workers)) std::abort();
        rates.push_back(rate(PHOTO_COUNT, std::chrono::steady_clock::now() - start));
    }
    const double pass_rate = median(rates);
    state.counters["photos_per_s"] = pass_rate;
    if (first_scan_rate > 0) state.counters["vs_first_scan"] = pass_rate / first_scan_rate;
}

BENCHMARK(BM_first_scan)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_unchanged_pass)->Iterations(25)->Unit(benchmark::kMillisecond);

}  // namespace
