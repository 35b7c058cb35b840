// A whole analysis pass over 200 generated 12-megapixel JPEGs with every model absent, on all
// cores, next to the program's own thumbnailing of the same files (its anchor, "vs_anchor")
// and to vipsthumbnail plus exiftool on the same files with as many processes as cores.
#include "photo_files.h"

#include "database/connection.h"
#include "database/database.h"
#include "image_ops/init.h"
#include "image_task/pool/parallel/direct_cache.h"
#include "utils/cpus.h"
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
#include <ctime>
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

// "All cores" are those the run may use, so that `taskset` bounds the program and its anchors alike.
unsigned cores() { return unsigned(utils::allowed_cpus()); }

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
// Processor milliseconds of the whole process per photo, from the anchor's timed loops.
double anchor_cpu_ms = 0;

double process_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

double rate(std::size_t n, Clock::duration took) { return double(n) / std::chrono::duration<double>(took).count(); }

void BM_Thumbnail144WebpAllCores(benchmark::State& state) {
    const auto& paths = photos();
    const fs::path cache = work_dir() / "cache" / "thumb";
    std::size_t done = 0;
    Clock::duration took{};
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(cache);
        state.ResumeTiming();
        const auto start = Clock::now();
        const double begun = process_seconds();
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
        cpu += process_seconds() - begun;
        took += Clock::now() - start;
        done += paths.size();
    }
    anchor_rate = rate(done, took);
    anchor_cpu_ms = 1000 * cpu / double(done);
    state.counters["cpu_ms_per_photo"] = anchor_cpu_ms;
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
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(cache);
        {
            std::lock_guard lock(mutex);
            remaining = batch.size();
        }
        state.ResumeTiming();
        const auto start = Clock::now();
        const double begun = process_seconds();
        if (!manager.send(batch)) state.SkipWithError("send failed");
        std::unique_lock lock(mutex);
        counted.wait(lock, [&] { return remaining == 0; });
        cpu += process_seconds() - begun;
        took += Clock::now() - start;
        done += batch.size();
    }
    manager.stop();
    state.SetItemsProcessed(static_cast<std::int64_t>(done));
    const double cpu_ms = 1000 * cpu / double(done);
    state.counters["cpu_ms_per_photo"] = cpu_ms;
    if (anchor_rate > 0) state.counters["vs_anchor"] = rate(done, took) / anchor_rate;
    // By processor time, which other programs on a shared machine move least.
    if (anchor_cpu_ms > 0) state.counters["cpu_vs_anchor"] = anchor_cpu_ms / cpu_ms;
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

constexpr std::size_t DECODED_ONE_CORE = 20;

double thread_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

struct Decoded {
    double per_second = 0;
    // Processor seconds of the decoding threads per photo: on a shared machine the figure that
    // other programs' work moves least.
    double cpu_per_photo = 0;
};

// `shrink` 1 decodes every pixel; the first `count` photos on `threads` threads.
Decoded decode_rate(benchmark::State& state, int shrink, std::size_t count, unsigned threads) {
    const auto& paths = photos();
    std::size_t done = 0;
    Clock::duration took{};
    std::mutex mutex;
    double cpu = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        std::atomic<std::size_t> next{0};
        {
            std::vector<std::jthread> pool;
            for (unsigned t = 0; t < threads; ++t) {
                pool.emplace_back([&] {
                    const double begun = thread_seconds();
                    for (std::size_t i = next++; i < count; i = next++) {
                        drain(vips::VImage::jpegload(
                            paths[i].c_str(),
                            vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("shrink", shrink)));
                    }
                    std::lock_guard lock(mutex);
                    cpu += thread_seconds() - begun;
                });
            }
        }
        took += Clock::now() - start;
        done += count;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(done));
    state.counters["cpu_ms_per_photo"] = 1000 * cpu / double(done);
    return {rate(done, took), cpu / double(done)};
}

Decoded shrunk_one_core;
Decoded shrunk_all_cores;

// The full decode against the shrunk one: by wall time, and by processor time per photo.
void compare(benchmark::State& state, const Decoded& full, const Decoded& shrunk) {
    if (shrunk.per_second <= 0) return;
    state.counters["vs_anchor"] = full.per_second / shrunk.per_second;
    state.counters["cpu_vs_anchor"] = shrunk.cpu_per_photo / full.cpu_per_photo;
}

void BM_ShrinkBy8DecodeOneCore(benchmark::State& state) { shrunk_one_core = decode_rate(state, 8, DECODED_ONE_CORE, 1); }
BENCHMARK(BM_ShrinkBy8DecodeOneCore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_FullDecodeOneCore(benchmark::State& state) {
    compare(state, decode_rate(state, 1, DECODED_ONE_CORE, 1), shrunk_one_core);
}
BENCHMARK(BM_FullDecodeOneCore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ShrinkBy8DecodeAllCores(benchmark::State& state) {
    shrunk_all_cores = decode_rate(state, 8, PHOTO_COUNT, cores());
}
BENCHMARK(BM_ShrinkBy8DecodeAllCores)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_FullDecodeAllCores(benchmark::State& state) {
    compare(state, decode_rate(state, 1, PHOTO_COUNT, cores()), shrunk_all_cores);
}
BENCHMARK(BM_FullDecodeAllCores)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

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
