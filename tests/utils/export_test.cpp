#include "utils/export.h"

#include "image_ops/decode.h"
#include "image_ops/fmt/to_buff.h"
#include "image_ops/image.h"
#include "image_ops/init.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <fstream>
#include <map>

namespace tesvani::utils::export_ {
namespace {
namespace stdfs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes jpeg(std::uint32_t width, std::uint32_t height) {
    image_ops::Image image;
    image.width = width;
    image.height = height;
    image.layout = image_ops::PixelLayout::Rgb8;
    image.data.assign(std::size_t{width} * height * 3, 90);
    return image_ops::fmt::to_buff(1, image, 90).value();
}

// Entry name -> bytes, in archive order.
std::vector<std::pair<std::string, Bytes>> entries(const std::string& archive) {
    std::vector<std::pair<std::string, Bytes>> out;
    int error = 0;
    zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &error);
    if (zip == nullptr) return out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &st);
        Bytes bytes(st.size);
        zip_file_t* file = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
        zip_fread(file, bytes.data(), st.size);
        zip_fclose(file);
        out.emplace_back(st.name, std::move(bytes));
    }
    zip_close(zip);
    return out;
}

std::vector<std::string> names(const std::vector<std::pair<std::string, Bytes>>& all) {
    std::vector<std::string> out;
    for (const auto& [name, bytes] : all) out.push_back(name);
    return out;
}

bool is_jpeg(const Bytes& b) { return b.size() > 2 && b[0] == 0xFF && b[1] == 0xD8; }
bool is_webp(const Bytes& b) { return b.size() > 12 && std::string(b.begin() + 8, b.begin() + 12) == "WEBP"; }

class UtilsExport : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(image_ops::init()); }
    test::TempDir t_;
};

TEST_F(UtilsExport, SameNamesRawFilesAndUnreadableOnes) {
    const auto photo = jpeg(40, 20);
    const Bytes raw = {'n', 'o', 't', ' ', 'r', 'e', 'a', 'l'};
    std::vector<std::string> files = {t_.write("a/IMG_1.jpg", photo).string(), t_.write("b/IMG_1.jpg", photo).string(),
                                      t_.write("c/IMG_1.jpg", photo).string(), t_.write("DSC_2.NEF", raw).string(),
                                      (t_ / "missing.jpg").string()};
    auto archive = copy_files_to_zip(files, "../../photos", t_ / "out", std::nullopt);
    ASSERT_TRUE(archive) << archive.error().describe();
    EXPECT_EQ(*archive, (t_ / "out" / "photos.zip").string());
    const auto all = entries(*archive);
    EXPECT_EQ(names(all), (std::vector<std::string>{"IMG_1.jpg", "IMG_1 (2).jpg", "IMG_1 (3).jpg", "DSC_2.NEF"}));
    EXPECT_EQ(all[1].second, photo);
    EXPECT_EQ(all[3].second, raw);
    EXPECT_FALSE(stdfs::exists(t_.path().parent_path() / "photos.zip"));

    // With options a raw file that cannot be decoded still goes in unchanged.
    ExportOption webp;
    webp.format = "WebP";
    auto converted = copy_files_to_zip(files, "converted", t_ / "out", webp);
    ASSERT_TRUE(converted);
    const auto all_converted = entries(*converted);
    EXPECT_EQ(names(all_converted),
              (std::vector<std::string>{"IMG_1.webp", "IMG_1 (2).webp", "IMG_1 (3).webp", "DSC_2.NEF"}));
    EXPECT_TRUE(is_webp(all_converted[0].second));
    EXPECT_EQ(all_converted[3].second, raw);
}

TEST_F(UtilsExport, NothingToAddStillWritesAnArchive) {
    for (const std::vector<std::string>& files : {std::vector<std::string>{}, {(t_ / "missing.jpg").string()}}) {
        auto archive = copy_files_to_zip(files, "empty", t_ / "out", std::nullopt);
        ASSERT_TRUE(archive) << archive.error().describe();
        ASSERT_TRUE(stdfs::exists(*archive));
        int error = 0;
        zip_t* zip = zip_open(archive->c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
        ASSERT_NE(zip, nullptr) << error;
        EXPECT_EQ(zip_get_num_entries(zip, 0), 0);
        zip_close(zip);
    }
}

TEST_F(UtilsExport, JpegBytesAreNamedJpg) {
    const auto photo = jpeg(40, 20);
    const std::vector<std::string> files = {t_.write("x.png", image_ops::fmt::to_buff(0, image_ops::decode(photo).value(), 100).value()).string(),
                                            t_.write("noext", photo).string(), t_.write("note.txt", {'h', 'i'}).string()};
    ExportOption gif;
    gif.format = "gif";
    auto archive = copy_files_to_zip(files, "gif", t_ / "out", gif);
    ASSERT_TRUE(archive);
    const auto all = entries(*archive);
    EXPECT_EQ(names(all), (std::vector<std::string>{"x.jpg", "noext.jpg", "note.txt"}));
    EXPECT_TRUE(is_jpeg(all[0].second));
    EXPECT_EQ(all[2].second, (Bytes{'h', 'i'}));

    ExportOption same;  // quality 100, own format, no size: copied as they are
    same.quality = 100;
    auto unchanged = copy_files_to_zip({t_.write("y.jpg", photo).string()}, "same", t_ / "out", same);
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(entries(*unchanged)[0].second, photo);
}

TEST_F(UtilsExport, ResizeModes) {
    const auto source = t_.write("p.jpg", jpeg(100, 50)).string();
    struct Case {
        const char* name;
        ExportSize size;
        ExportMode mode;
        std::optional<bool> ignore_small;
        std::uint32_t width, height;
    };
    const Case cases[] = {
        {"width enlarges", {200, 10}, ExportMode::Width, std::nullopt, 200, 100},
        {"width no enlarge", {200, 10}, ExportMode::Width, false, 100, 50},
        {"zero edge leaves it", {800, 0}, ExportMode::Width, std::nullopt, 100, 50},
        {"cover cropped to the box", {40, 40}, ExportMode::Cover, std::nullopt, 40, 40},
        {"fill", {30, 60}, ExportMode::Fill, std::nullopt, 30, 60},
        {"contain", {50, 50}, ExportMode::Contain, std::nullopt, 50, 25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExportOption option;
        option.size = c.size;
        option.mode = c.mode;
        option.ignore_small = c.ignore_small;
        option.format = "png";
        auto archive = copy_files_to_zip({source}, c.name, t_ / "out", option);
        ASSERT_TRUE(archive);
        auto image = image_ops::decode(entries(*archive).at(0).second);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->width, c.width);
        EXPECT_EQ(image->height, c.height);
    }
}

// A figure in kB from /proc/self/status ("VmRSS", "VmHWM"); -1 when it cannot be read.
long status_kb(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    }
    return -1;
}

TEST_F(UtilsExport, LargeExportKeepsMemoryFlat) {
    // 1 GiB of photos, sparse on disk so the fixture costs no time or space.
    constexpr std::uintmax_t file_size = 128u << 20;
    std::vector<std::string> files;
    for (int i = 0; i < 8; ++i) {
        const auto path = t_ / ("IMG_" + std::to_string(i) + ".jpg");
        { std::ofstream(path, std::ios::binary) << "\xFF\xD8"; }
        stdfs::resize_file(path, file_size);
        files.push_back(path.string());
    }
    {
        // Resets the peak figure to the present one.
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";
        clear.flush();
        if (!clear) GTEST_SKIP() << "the peak memory figure cannot be reset here";
    }
    const long start = status_kb("VmRSS");
    auto archive = copy_files_to_zip(files, "big", t_ / "out", std::nullopt);
    const long peak = status_kb("VmHWM");
    ASSERT_TRUE(archive) << archive.error().describe();
    ASSERT_GT(start, 0);
    EXPECT_LT(peak - start, 100 * 1024) << "peak " << peak << " kB, start " << start << " kB";

    int error = 0;
    zip_t* zip = zip_open(archive->c_str(), ZIP_RDONLY, &error);
    ASSERT_NE(zip, nullptr);
    ASSERT_EQ(zip_get_num_entries(zip, 0), 8);
    for (zip_uint64_t i = 0; i < 8; ++i) {
        zip_stat_t st;
        ASSERT_EQ(zip_stat_index(zip, i, 0, &st), 0);
        EXPECT_EQ(st.size, file_size);
    }
    zip_close(zip);
    // The staged pictures of a re-encoding export are gone once it is finished.
    ExportOption webp;
    webp.format = "webp";
    ASSERT_TRUE(copy_files_to_zip({t_.write("small.jpg", jpeg(40, 20)).string()}, "small", t_ / "out", webp));
    std::vector<std::string> left;
    for (const auto& entry : stdfs::directory_iterator(t_ / "out")) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"big.zip", "small.zip"}));
}

TEST_F(UtilsExport, DestinationRules) {
    test::write_file(t_ / "file", "x");
    auto r = copy_files_to_zip({}, "a", t_ / "file", std::nullopt);
    ASSERT_TRUE(r.has_error());
    EXPECT_EQ(r.error().message(), "Destination folder does not exist");
    auto created = copy_files_to_zip({}, "..", t_ / "new" / "deep", std::nullopt);
    ASSERT_TRUE(created);
    EXPECT_EQ(*created, (t_ / "new" / "deep" / "export.zip").string());
    EXPECT_EQ(archive_base_name("a/b\\c"), "c");
    EXPECT_EQ(unique_entry_name("a.jpg", {"a.jpg", "a (2).jpg"}), "a (3).jpg");
    EXPECT_EQ(unique_entry_name("noext", {"noext"}), "noext (2)");
}

}  // namespace
}  // namespace tesvani::utils::export_
