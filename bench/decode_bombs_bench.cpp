// Peak memory of opening a picture for analysis: a 12-megapixel camera JPEG (the anchor) against
// small files that declare enormous pictures (a grey PNG of 30,000 x 30,000, a JPEG claiming
// 65,500 x 65,500, a GIF of 5,000 frames). Each row reports the growth of the peak resident size
// over the size before the open ("peak_mb"); each bomb row also its ratio to the anchor's. In a
// sanitizer build run it with ASAN_OPTIONS=quarantine_size_mb=0: the quarantine keeps every freed
// block and would count it.
#include "photo_files.h"
#include "support/bomb_files.h"

#include "image_ops/init.h"
#include "image_ops/open.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tesvani;

double anchor_mb = 0;

// A field of /proc/self/status in kB ("VmRSS", "VmHWM").
double status_kb(const std::string& field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(field + ":")) return std::atof(line.c_str() + field.size() + 1);
    }
    return 0;
}

fs::path bench_dir() {
    if (!image_ops::init()) std::abort();
    const fs::path dir = fs::temp_directory_path() / "tesvani-bench-bombs";
    fs::create_directories(dir);
    return dir;
}

fs::path file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const fs::path path = bench_dir() / name;
    if (!fs::exists(path)) {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    return path;
}

// The growth of the peak resident size while `path` is opened, in MB.
double peak_growth_mb(const fs::path& path) {
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from the current size
    const double before = status_kb("VmRSS");
    {
        auto image = image_ops::image_open(path);
        benchmark::DoNotOptimize(image);
    }
    return (status_kb("VmHWM") - before) / 1024.0;
}

void run(benchmark::State& state, const fs::path& path, bool anchor) {
    double peak = 0;
    for (auto _ : state) peak = std::max(peak, peak_growth_mb(path));
    state.counters["peak_mb"] = peak;
    if (anchor) {
        anchor_mb = peak;
    } else if (anchor_mb > 0) {
        state.counters["vs_anchor"] = peak / anchor_mb;
    }
}

void BM_OpenCameraPhoto(benchmark::State& state) {
    const fs::path path = bench_dir() / "camera.jpg";
    if (!fs::exists(path)) bench::write_photo(path, 0);
    run(state, path, true);
}

void BM_OpenPngOf30000Square(benchmark::State& state) { run(state, file("grey.png", bombs::png(30000, 30000)), false); }

void BM_OpenJpegClaiming65500Square(benchmark::State& state) {
    const fs::path small = bench_dir() / "small.jpg";
    if (!fs::exists(small)) bench::write_photo(small, 1);
    std::ifstream in(small, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    run(state, file("claiming.jpg", bombs::jpeg_claiming(bytes, 65500, 65500)), false);
}

void BM_OpenGifOf5000Frames(benchmark::State& state) { run(state, file("frames.gif", bombs::gif(1000, 1000, 5000)), false); }

BENCHMARK(BM_OpenCameraPhoto)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenPngOf30000Square)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenJpegClaiming65500Square)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenGifOf5000Frames)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
