// Thumbnails and metadata reads over a folder of 12-megapixel JPEGs that the benchmark makes
// itself, next to the vipsthumbnail and exiftool commands and the EXIF parser alone on the same
// files. Each row times its anchor within its own iterations, taking turns with it, and prints
// the ratio to it as the counter "vs_anchor".
#include "photo_files.h"
#include "processor_time.h"

#include "image_meta/metadata.h"
#include "image_ops/init.h"
#include "utils/cpus.h"
#include "utils/env.h"
#include "utils/thumb.h"

#include <benchmark/benchmark.h>
#include <exiv2/exiv2.hpp>
#include <glib.h>
// jpeglib.h needs the size types of cstdio first.
#include <cstdio>
#include <jpeglib.h>
#include <rgeo/rgeo.h>
#include <vips/vips8>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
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

constexpr int PHOTO_COUNT = 8;
// The all-core rows: enough photos that every core has several.
constexpr int FOLDER_COUNT = 48;

// A folder of `count` photos, made once: 4000 x 3000 JPEGs with camera EXIF and a GPS position.
std::vector<std::string> make_folder(const std::string& name, int count) {
    if (!image_ops::init()) std::abort();
    const fs::path dir = fs::temp_directory_path() / name;
    fs::create_directories(dir);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        const fs::path path = dir / ("photo" + std::to_string(i) + ".jpg");
        out.push_back(path.string());
        if (!fs::exists(path)) bench::write_photo(path, i);
    }
    return out;
}

const std::vector<std::string>& photos() {
    static const std::vector<std::string> paths = make_folder("tesvani-bench-photos-rgb", PHOTO_COUNT);
    return paths;
}

const std::vector<std::string>& folder() {
    static const std::vector<std::string> paths = make_folder("tesvani-bench-folder-rgb", FOLDER_COUNT);
    return paths;
}

std::string joined(const std::vector<std::string>& paths) {
    std::string out;
    for (const auto& p : paths) out += " '" + p + "'";
    return out;
}

// A work folder whose thumbnail cache is emptied before each pass, so every pass makes them all.
const fs::path& work_dir() {
    static const fs::path dir = [] {
        fs::path path = fs::temp_directory_path() / "tesvani-bench-work";
        fs::create_directories(path);
        utils::env::set("TESVANI_WORK_DIR", path.string());
        return path;
    }();
    return dir;
}

// Makes the thumbnails of `paths` on `threads` threads, each taking the next photo.
void thumbnail_all(const std::vector<std::string>& paths, unsigned threads, benchmark::State& state) {
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::string failure;
    auto work = [&] {
        for (std::size_t i = next++; i < paths.size(); i = next++) {
            auto made = utils::thumb::thumbnail(paths[i], std::nullopt);
            if (!made) {
                std::lock_guard lock(mutex);
                failure = made.error().describe();
            }
        }
    };
    std::vector<std::jthread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    pool.clear();
    if (!failure.empty()) state.SkipWithError(failure.c_str());
}

std::string vipsthumbnail_output() {
    const fs::path out = fs::temp_directory_path() / "tesvani-bench-thumbs";
    fs::create_directories(out);
    return "'" + out.string() + "/%s.webp[Q=90]'";
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// libvips' shrink-on-load JPEG decode alone, on one worker, at the shrink the command picks for
// these photos: the command's decode without its start, resize, encode and write.
bool bare_decode(const std::string& path) {
    try {
        vips::VImage image = vips::VImage::new_from_source(
            vips::VSource::new_from_file(path.c_str()), "",
            vips::VImage::option()->set("shrink", 8)->set("fail_on", VIPS_FAIL_ON_ERROR)->set("access",
                                                                                         VIPS_ACCESS_SEQUENTIAL));
        image.set(VIPS_META_CONCURRENCY, 1);
        std::size_t size = 0;
        void* pixels = image.write_to_memory(&size);
        g_free(pixels);
        return size > 0;
    } catch (const vips::VError&) {
        return false;
    }
}

// libjpeg's own shrink-by-8 decode of the photo already in memory, with nothing around it: the
// entropy decode every thumbnail of these photos pays, whoever drives the decoder.
bool bare_libjpeg_decode(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> bytes(fs::file_size(path));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    // The benchmark's own photos: libjpeg's default error handler (exit) is enough here.
    info.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, bytes.data(), bytes.size());
    jpeg_read_header(&info, TRUE);
    info.scale_num = 1;
    info.scale_denom = 8;
    jpeg_start_decompress(&info);
    std::vector<unsigned char> pixels(std::size_t{info.output_width} * info.output_components * info.output_height);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = pixels.data() + std::size_t{info.output_scanline} * info.output_width * info.output_components;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return !pixels.empty();
}

// The thumbnail call as the routes make it (content hash, shrink-on-load decode, EXIF
// orientation, final resize, WebP q90, cache write) next to the command held to one libvips
// worker and to the bare decodes (libvips' and libjpeg's own), alternating on the same photos so
// that a change in the machine's load falls on all alike. libjpeg's ratio to the command bounds
// what any thumbnail decoded with it can reach.
void BM_Thumbnail144Webp(benchmark::State& state) {
    const auto& paths = photos();
    const std::string command = "VIPS_CONCURRENCY=1 vipsthumbnail -s 144 -o " + vipsthumbnail_output() + joined(paths);
    const fs::path cache = work_dir() / "cache" / "thumb";
    double command_seconds = 0.0;
    double call_seconds = 0.0;
    double decode_seconds = 0.0;
    double libjpeg_seconds = 0.0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) state.SkipWithError("the command failed");
        command_seconds += seconds_since(start);
        fs::remove_all(cache);
        start = std::chrono::steady_clock::now();
        thumbnail_all(paths, 1, state);
        call_seconds += seconds_since(start);
        start = std::chrono::steady_clock::now();
        for (const auto& path : paths) {
            if (!bare_decode(path)) state.SkipWithError("the bare decode failed");
        }
        decode_seconds += seconds_since(start);
        start = std::chrono::steady_clock::now();
        for (const auto& path : paths) {
            if (!bare_libjpeg_decode(path)) state.SkipWithError("the bare libjpeg decode failed");
        }
        libjpeg_seconds += seconds_since(start);
    }
    const double photos_done = static_cast<double>(state.iterations() * paths.size());
    const double command_rate = photos_done / command_seconds;
    const double call_rate = photos_done / call_seconds;
    const double decode_rate = photos_done / decode_seconds;
    state.counters["vipsthumbnail_photos_per_s"] = command_rate;
    state.counters["thumbnail_photos_per_s"] = call_rate;
    state.counters["bare_decode_photos_per_s"] = decode_rate;
    state.counters["vs_anchor"] = call_rate / command_rate;
    state.counters["bare_decode_vs_anchor"] = decode_rate / command_rate;
    state.counters["bare_libjpeg_photos_per_s"] = photos_done / libjpeg_seconds;
    state.counters["bare_libjpeg_vs_anchor"] = photos_done / libjpeg_seconds / command_rate;
}
BENCHMARK(BM_Thumbnail144Webp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Many thumbnails asked at once, as the handler pool runs them (one per core), next to the
// command on as many processes, each given 1, 4 or a core's share of the photos; one process per
// photo pays the command's start (40-60 ms) for every photo, so the ratio is taken to its best
// form. The forms and the program take turns in every round, so a change of load falls on all.
void BM_Thumbnail144WebpAllCores(benchmark::State& state) {
    const auto& paths = folder();
    const unsigned cores = unsigned(utils::allowed_cpus());
    const std::string list = (fs::temp_directory_path() / "tesvani-bench-folder.txt").string();
    std::string names;
    for (const auto& p : paths) names += p + "\n";
    FILE* file = std::fopen(list.c_str(), "w");
    if (file == nullptr) {
        state.SkipWithError("cannot write the file list");
        return;
    }
    std::fputs(names.c_str(), file);
    std::fclose(file);
    const std::size_t share = (paths.size() + cores - 1) / cores;
    std::vector<std::size_t> per_process = {1, 4};
    if (share != 1 && share != 4) per_process.push_back(share);
    std::vector<double> form_seconds(per_process.size(), 0.0);
    std::vector<double> form_cpu(per_process.size(), 0.0);
    double call_seconds = 0.0;
    double call_cpu = 0.0;
    const fs::path cache = work_dir() / "cache" / "thumb";
    for (auto _ : state) {
        for (std::size_t f = 0; f < per_process.size(); ++f) {
            const std::string command = "xargs -P" + std::to_string(cores) + " -n" + std::to_string(per_process[f]) +
                                        " vipsthumbnail -s 144 -o " + vipsthumbnail_output() + " < '" + list + "'";
            const bench::ProcessorTime before = bench::processor_time();
            const auto start = std::chrono::steady_clock::now();
            if (std::system(command.c_str()) != 0) state.SkipWithError("the command failed");
            form_seconds[f] += seconds_since(start);
            form_cpu[f] += bench::processor_time().children - before.children;
        }
        fs::remove_all(cache);
        const bench::ProcessorTime before = bench::processor_time();
        const auto start = std::chrono::steady_clock::now();
        thumbnail_all(paths, cores, state);
        call_seconds += seconds_since(start);
        call_cpu += bench::processor_time().self - before.self;
    }
    const double photos_done = static_cast<double>(state.iterations() * paths.size());
    double best_rate = 0.0;
    double best_cpu_ms = 0.0;
    for (std::size_t f = 0; f < per_process.size(); ++f) {
        const double form_rate = photos_done / form_seconds[f];
        state.counters["vipsthumbnail_n" + std::to_string(per_process[f]) + "_photos_per_s"] = form_rate;
        if (form_rate > best_rate) {
            best_rate = form_rate;
            best_cpu_ms = form_cpu[f] * 1000 / photos_done;
            state.counters["best_photos_per_process"] = double(per_process[f]);
        }
    }
    const double call_rate = photos_done / call_seconds;
    const double call_cpu_ms = call_cpu * 1000 / photos_done;
    state.counters["thumbnail_photos_per_s"] = call_rate;
    state.counters["vs_anchor"] = call_rate / best_rate;
    state.counters["vs_one_per_process"] = call_rate / (photos_done / form_seconds[0]);
    state.counters["cpu_ms_per_photo"] = call_cpu_ms;
    state.counters["anchor_cpu_ms_per_photo"] = best_cpu_ms;
    state.counters["cpu_vs_anchor"] = best_cpu_ms / call_cpu_ms;
}
BENCHMARK(BM_Thumbnail144WebpAllCores)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Metadata(benchmark::State& state) {
    const auto& paths = photos();
    rgeo::prepare();
    for (auto _ : state) {
        for (const auto& path : paths) {
            auto meta = image_meta::get_metadata(path);
            benchmark::DoNotOptimize(meta);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(paths.size()));
}
BENCHMARK(BM_Metadata)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reads the metadata of every path, as indexing does; a failure ends the row.
void read_metadata(const std::vector<std::string>& paths, benchmark::State& state) {
    for (const auto& path : paths) {
        auto meta = image_meta::get_metadata(path);
        if (!meta) state.SkipWithError("get_metadata failed");
        benchmark::DoNotOptimize(meta);
    }
}

// The EXIF parser's own cost on a file: open, read the metadata, look one key up.
bool exiv2_only(const std::string& path) {
    auto image = Exiv2::ImageFactory::open(path);
    image->readMetadata();
    const Exiv2::ExifData& exif = image->exifData();
    return exif.findKey(Exiv2::ExifKey("Exif.Image.Make")) != exif.end();
}

// get_metadata next to the EXIF parser alone, alternating on the same files in one thread; the
// ratio is metadata files/s over parser files/s.
void BM_MetadataNextToExiv2(benchmark::State& state) {
    const auto& paths = photos();
    rgeo::prepare();
    double parser_seconds = 0.0;
    double metadata_seconds = 0.0;
    std::int64_t files = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (const auto& path : paths) benchmark::DoNotOptimize(exiv2_only(path));
        parser_seconds += seconds_since(start);
        start = std::chrono::steady_clock::now();
        read_metadata(paths, state);
        metadata_seconds += seconds_since(start);
        files += static_cast<std::int64_t>(paths.size());
    }
    const double parser_rate = static_cast<double>(files) / parser_seconds;
    const double metadata_rate = static_cast<double>(files) / metadata_seconds;
    state.counters["exiv2_files_per_s"] = parser_rate;
    state.counters["metadata_files_per_s"] = metadata_rate;
    state.counters["ratio"] = metadata_rate / parser_rate;
}
BENCHMARK(BM_MetadataNextToExiv2)->Unit(benchmark::kMillisecond)->UseRealTime();

// A copy of each photo per thread, as indexing reads different files on each core: the first
// and last 128 KiB (all that a metadata read touches) around a hole, so copies cost no disk.
std::vector<std::string> photos_of_thread(unsigned thread) {
    std::vector<std::string> out;
    const fs::path dir = fs::temp_directory_path() / "tesvani-bench-photos" / ("thread" + std::to_string(thread));
    fs::create_directories(dir);
    constexpr std::size_t block = 131072;
    for (const auto& source : photos()) {
        const fs::path path = dir / fs::path(source).filename();
        out.push_back(path.string());
        const auto size = fs::file_size(source);
        if (fs::exists(path) && fs::file_size(path) == size) continue;
        std::ifstream in(source, std::ios::binary);
        std::vector<char> head(block), tail(block);
        in.read(head.data(), block);
        in.seekg(static_cast<std::streamoff>(size - block));
        in.read(tail.data(), block);
        std::ofstream copy(path, std::ios::binary | std::ios::trunc);
        copy.write(head.data(), block);
        copy.seekp(static_cast<std::streamoff>(size - block));
        copy.write(tail.data(), block);
    }
    return out;
}

// Files/s of get_metadata on one thread, then on one thread per core, each over its own copies
// of the photos; the scaling is the all-core rate over cores times the one-core rate.
void BM_MetadataAllCores(benchmark::State& state) {
    rgeo::prepare();
    const unsigned cores = unsigned(utils::allowed_cpus());
    std::vector<std::vector<std::string>> sets;
    for (unsigned i = 0; i < cores; ++i) sets.push_back(photos_of_thread(i));
    constexpr int rounds = 40;
    const auto run_rounds = [](const std::vector<std::string>& paths) {
        for (int r = 0; r < rounds; ++r) {
            for (const auto& path : paths) benchmark::DoNotOptimize(image_meta::get_metadata(path));
        }
    };
    double one_seconds = 0.0;
    double all_seconds = 0.0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        run_rounds(sets[0]);
        one_seconds += seconds_since(start);
        start = std::chrono::steady_clock::now();
        {
            std::vector<std::jthread> workers;
            for (unsigned i = 0; i < cores; ++i) workers.emplace_back(run_rounds, std::cref(sets[i]));
        }
        all_seconds += seconds_since(start);
    }
    const double per_pass = static_cast<double>(rounds) * static_cast<double>(sets[0].size());
    const double one_rate = per_pass * static_cast<double>(state.iterations()) / one_seconds;
    const double all_rate = per_pass * cores * static_cast<double>(state.iterations()) / all_seconds;
    state.counters["cores"] = cores;
    state.counters["one_core_files_per_s"] = one_rate;
    state.counters["all_cores_files_per_s"] = all_rate;
    state.counters["scaling"] = all_rate / (cores * one_rate);
}
BENCHMARK(BM_MetadataAllCores)->Unit(benchmark::kMillisecond)->UseRealTime();

// Files one exiftool process reads at least, so that its start is a small part of its time.
constexpr std::size_t EXIFTOOL_FILES = 500;

// The metadata read next to one exiftool process over the folder's files, named again and
// again up to EXIFTOOL_FILES, taking turns on the same files in every round; compared by files
// a second.
void BM_MetadataNextToExiftool(benchmark::State& state) {
    const auto& paths = folder();
    rgeo::prepare();
    const std::size_t repeats = (EXIFTOOL_FILES + paths.size() - 1) / paths.size();
    std::string list;
    for (std::size_t r = 0; r < repeats; ++r) list += joined(paths);
    const std::string command = "exiftool -j -q -n" + list + " > /dev/null";
    double exiftool_seconds = 0.0;
    double metadata_seconds = 0.0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) state.SkipWithError("exiftool failed");
        exiftool_seconds += seconds_since(start);
        start = std::chrono::steady_clock::now();
        read_metadata(paths, state);
        metadata_seconds += seconds_since(start);
    }
    const double files = static_cast<double>(state.iterations() * paths.size());
    const double exiftool_rate = files * static_cast<double>(repeats) / exiftool_seconds;
    const double metadata_rate = files / metadata_seconds;
    state.counters["exiftool_files"] = static_cast<double>(repeats * paths.size());
    state.counters["exiftool_files_per_s"] = exiftool_rate;
    state.counters["metadata_files_per_s"] = metadata_rate;
    state.counters["vs_anchor"] = metadata_rate / exiftool_rate;
}
BENCHMARK(BM_MetadataNextToExiftool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
