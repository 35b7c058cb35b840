// A whole analysis pass over 200 generated 12-megapixel JPEGs with every model absent, on all
// cores, next to the program's own thumbnailing of the same files (its anchor, "vs_anchor")
// and to vipsthumbnail plus exiftool on the same files with as many processes as cores.
#include "photo_files.h"

#include "database/connection.h"
#include "database/database.h"
#include "image_ops/init.h"
#include "image_task/pool/parallel/direct_cache.h"
#include "utils/env.h"
#include "utils/hash.h"
#include "utils/thumb.h"

#include <benchmark/benchmark.h>
#include <exiv2/exiv2.hpp>
#include <vips/vips8>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tesvani;
using Clock = std::chrono::steady_clock;

constexpr int PHOTO_COUNT = 200;

unsigned cores() { return std::max(1u, std::thread::hardware_concurrency()); }

// 200 photos made once (on all cores), 4000 x 3000 JPEGs with camera EXIF.
const std::vector<std::string>& photos() {
    static const std::vector<std::string> paths = [] {
        if (!image_ops::init()) std::abort();
        Exiv2::XmpParser::initialize();
        const fs::path dir = fs::temp_directory_path() / "tesvani-bench-pass-photos";
        fs::create_directories(dir);
        std::vector<std::string> out;
        for (int i = 0; i < PHOTO_COUNT; ++i) out.push_back((dir / ("photo" + std::to_string(i) + ".jpg")).string());
        std::atomic<int> next{0};
        std::vector<std::jthread> makers;
        for (unsigned t = 0; t < cores(); ++t) {
            makers.emplace_back([&] {
                for (int i = next++; i < PHOTO_COUNT; i = next++) {
                    if (!fs::exists(out[i])) bench::write_photo(out[i], i);
                }
            });
        }
        return out;
    }();
    return paths;
}

const fs::path& work_dir() {
    static const fs::path dir = [] {
        fs::path path = fs::temp_directory_path() / "tesvani-bench-pass-work";
        fs::remove_all(path);
        fs::create_directories(path);
        utils::env::set("TESVANI_WORK_DIR", path.string());
        return path;
    }();
    return dir;
}

double anchor_rate = 0;

double rate(std::size_t n, Clock::duration took) { return double(n) / std::chrono::duration<double>(took).count(); }

void BM_Thumbnail144WebpAllCores(benchmark::State& state) {
    const auto& paths = photos();
    const fs::path cache = work_dir() / "cache" / "thumb";
    std::size_t done = 0;
    Clock::duration took{};
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(cache);
        state.ResumeTiming();
        const auto start = Clock::now();
        std::atomic<std::size_t> next{0};
        {
            std::vector<std::jthread> pool;
            for (unsigned t = 0; t < cores(); ++t) {
                pool.emplace_back([&] {
                    for (std::size_t i = next++; i < paths.size(); i = next++) {
                        if (!utils::thumb::thumbnail(paths[i], std::nullopt)) state.SkipWithError("thumbnail failed");
                    }
                });
            }
        }
        took += Clock::now() - start;
        done += paths.size();
    }
    anchor_rate = rate(done, took);
    state.SetItemsProcessed(static_cast<std::int64_t>(done));
}
BENCHMARK(BM_Thumbnail144WebpAllCores)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The analysis executor with a scanner per core and no model: decode, pixel hash, colours, the
// rows' update in one transaction each, the thumbnail.
void BM_AnalysisPassNoModelsAllCores(benchmark::State& state) {
    const auto& paths = photos();
    const fs::path db_file = work_dir() / "library.db";
    fs::remove(db_file);
    auto pool = database::open_library("sqlite://" + db_file.string() + "?mode=rwc");
    if (!pool) {
        state.SkipWithError(pool.error().describe().c_str());
        return;
    }
    std::vector<image_task::pool::FileImage> batch;
    for (const auto& path : paths) {
        const std::string hash = *utils::hash::quick_file_hash(path);
        batch.push_back({path, hash});
        (void)pool->execute("INSERT INTO images (name, path, folder, size, mime, file_hash, created_at) VALUES "
                            "(?, ?, '/', 1, 'image/jpeg', ?, '2024-01-01T00:00:00+00:00')",
                            {fs::path(path).filename().string(), path, hash});
    }
    std::mutex mutex;
    std::condition_variable counted;
    std::size_t remaining = 0;
    image_task::pool::parallel::direct_cache::Options options;
    options.scanners = cores();
    options.load_models = [] { return image_task::pool::parallel::data_processing::Models{}; };
    options.analyse = [&pool](const image_task::pool::FileImage& image,
                              const image_task::pool::parallel::data_processing::Models& models, Clock::time_point deadline) {
        return image_task::pool::parallel::data_processing::runner(
            image, models, {[&pool]() -> utils::Result<database::Connection> { return *pool; }, deadline});
    };
    options.count_down = [&] {
        std::lock_guard lock(mutex);
        if (--remaining == 0) counted.notify_all();
    };
    image_task::pool::parallel::direct_cache::TaskManager manager(options);
    manager.run();
    const fs::path cache = work_dir() / "cache" / "thumb";
    std::size_t done = 0;
    Clock::duration took{};
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(cache);
        {
            std::lock_guard lock(mutex);
            remaining = batch.size();
        }
        state.ResumeTiming();
        const auto start = Clock::now();
        if (!manager.send(batch)) state.SkipWithError("send failed");
        std::unique_lock lock(mutex);
        counted.wait(lock, [&] { return remaining == 0; });
        took += Clock::now() - start;
        done += batch.size();
    }
    manager.stop();
    state.SetItemsProcessed(static_cast<std::int64_t>(done));
    if (anchor_rate > 0) state.counters["vs_anchor"] = rate(done, took) / anchor_rate;
}
BENCHMARK(BM_AnalysisPassNoModelsAllCores)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The decodes the two sides cannot avoid, on one core: every pixel (the pixel hash covers the
// whole picture) against the JPEG shrunk by 8 as the thumbnail decodes it; the rows are drained
// a strip at a time on the calling thread and nothing else is done with them.
void drain(vips::VImage image) {
    VipsRegion* region = vips_region_new(image.get_image());
    for (int top = 0; top < image.height(); top += 16) {
        VipsRect strip{0, top, image.width(), std::min(16, image.height() - top)};
        if (vips_region_prepare(region, &strip) != 0) std::abort();
    }
    g_object_unref(region);
}

constexpr std::size_t DECODED = 20;
double shrunk_rate = 0;

// `shrink` 1 decodes every pixel; the rate of photos per second of the timed loop.
double decode_rate(benchmark::State& state, int shrink) {
    const auto& paths = photos();
    std::size_t done = 0;
    Clock::duration took{};
    for (auto _ : state) {
        const auto start = Clock::now();
        for (std::size_t i = 0; i < DECODED; ++i) {
            drain(vips::VImage::jpegload(
                paths[i].c_str(), vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("shrink", shrink)));
        }
        took += Clock::now() - start;
        done += DECODED;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(done));
    return rate(done, took);
}

void BM_ShrinkBy8DecodeOneCore(benchmark::State& state) { shrunk_rate = decode_rate(state, 8); }
BENCHMARK(BM_ShrinkBy8DecodeOneCore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_FullDecodeOneCore(benchmark::State& state) {
    const double full = decode_rate(state, 1);
    if (shrunk_rate > 0) state.counters["vs_anchor"] = full / shrunk_rate;
}
BENCHMARK(BM_FullDecodeOneCore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// vipsthumbnail for the thumbnails plus exiftool for the metadata, each with one process per
// core over its share of the files.
void BM_VipsthumbnailPlusExiftoolAllCores(benchmark::State& state) {
    const auto& paths = photos();
    const fs::path list = work_dir() / "files.txt";
    {
        std::ofstream out(list);
        for (const auto& p : paths) out << p << "\n";
    }
    const fs::path out = work_dir() / "vips";
    fs::create_directories(out);
    const std::string per = std::to_string((paths.size() + cores() - 1) / cores());
    const std::string command = "xargs -P" + std::to_string(cores()) + " -n" + per + " vipsthumbnail -s 144 -o '" +
                                out.string() + "/%s.webp[Q=90]' < '" + list.string() + "' && xargs -P" +
                                std::to_string(cores()) + " -n" + per + " exiftool -json -n < '" + list.string() +
                                "' > /dev/null";
    std::size_t done = 0;
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("the commands failed");
        done += paths.size();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(done));
}
BENCHMARK(BM_VipsthumbnailPlusExiftoolAllCores)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
