// Thumbnails and metadata reads over a folder of 12-megapixel JPEGs that the benchmark makes
// itself, next to the vipsthumbnail and exiftool commands on the same files.
#include "image_meta/metadata.h"
#include "image_ops/fmt/webp.h"
#include "image_ops/init.h"
#include "image_ops/open.h"
#include "image_ops/resize.h"

#include <benchmark/benchmark.h>
#include <exiv2/exiv2.hpp>
#include <vips/vips8>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tesvani;

constexpr int PHOTO_COUNT = 8;

// The photo folder, made once per run: 4000 x 3000 JPEGs with camera EXIF and a GPS position.
const std::vector<std::string>& photos() {
    static const std::vector<std::string> paths = [] {
        if (!image_ops::init()) std::abort();
        const fs::path dir = fs::temp_directory_path() / "tesvani-bench-photos";
        fs::create_directories(dir);
        std::vector<std::string> out;
        for (int i = 0; i < PHOTO_COUNT; ++i) {
            const fs::path path = dir / ("photo" + std::to_string(i) + ".jpg");
            out.push_back(path.string());
            if (fs::exists(path)) continue;
            // Noise over a gradient, so that the JPEG has the size of a real photo.
            vips::VImage noise = vips::VImage::gaussnoise(4000, 3000, vips::VImage::option()->set("sigma", 40.0));
            vips::VImage ramp = vips::VImage::xyz(4000, 3000)[0] * (255.0 / 4000) + i * 10;
            vips::VImage rgb = (noise + ramp).bandjoin({noise * 0.5 + 64, ramp}).cast(VIPS_FORMAT_UCHAR);
            rgb.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
                .jpegsave(path.c_str(), vips::VImage::option()->set("Q", 90));
            auto image = Exiv2::ImageFactory::open(path.string());
            image->readMetadata();
            Exiv2::ExifData& exif = image->exifData();
            exif["Exif.Image.Make"] = "Canon";
            exif["Exif.Image.Model"] = "EOS R5";
            exif["Exif.Photo.DateTimeOriginal"] = "2021:07:04 18:30:00";
            exif["Exif.Photo.ExposureTime"] = "1/200";
            exif["Exif.Photo.FNumber"] = "28/10";
            exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
            exif["Exif.GPSInfo.GPSLatitude"] = "39/1 54/1 2717/100";
            exif["Exif.GPSInfo.GPSLongitudeRef"] = "E";
            exif["Exif.GPSInfo.GPSLongitude"] = "116/1 23/1 2911/100";
            image->writeMetadata();
        }
        return out;
    }();
    return paths;
}

std::string joined(const std::vector<std::string>& paths) {
    std::string out;
    for (const auto& p : paths) out += " '" + p + "'";
    return out;
}

void BM_Thumbnail144Webp(benchmark::State& state) {
    const auto& paths = photos();
    for (auto _ : state) {
        for (const auto& path : paths) {
            auto image = image_ops::image_open(path);
            auto small = image_ops::resize_image_opts(*image, 144, 144, image_ops::ResizeMode::Fit, 1, true);
            auto webp = image_ops::fmt::webp::image_convert(*small, 90);
            benchmark::DoNotOptimize(webp);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(paths.size()));
}
BENCHMARK(BM_Thumbnail144Webp)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VipsthumbnailCommand(benchmark::State& state) {
    const auto& paths = photos();
    const fs::path out = fs::temp_directory_path() / "tesvani-bench-thumbs";
    fs::create_directories(out);
    const std::string command = "vipsthumbnail -s 144 -o '" + out.string() + "/%s.webp[Q=90]'" + joined(paths);
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("vipsthumbnail failed");
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(paths.size()));
}
BENCHMARK(BM_VipsthumbnailCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Metadata(benchmark::State& state) {
    const auto& paths = photos();
    for (auto _ : state) {
        for (const auto& path : paths) {
            auto meta = image_meta::get_metadata(path);
            benchmark::DoNotOptimize(meta);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(paths.size()));
}
BENCHMARK(BM_Metadata)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExiftoolCommand(benchmark::State& state) {
    const auto& paths = photos();
    const std::string command = "exiftool -j -q -n" + joined(paths) + " > /dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("exiftool failed");
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(paths.size()));
}
BENCHMARK(BM_ExiftoolCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
