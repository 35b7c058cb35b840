/*
 * Tests the export of photo files into a zip archive, from entry names and conversion to memory
 * use and cleanup. Most tests write small pictures into a temporary folder, call copy_files_to_zip
 * and read the archive back with entries(). The picture library must be initialised first, which
 * the fixture does before each test. MemoryBudget is tested through exports and also on its own
 * with a waiting thread.
 */
#include "utils/export.h"

#include "image_ops/decode.h"
#include "image_ops/fmt/to_buff.h"
#include "image_ops/image.h"
#include "image_ops/init.h"

#include "support/image_fixtures.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <thread>

namespace tesvani::utils::export_ {
namespace {
namespace stdfs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Makes a picture of one flat colour, with tightly packed rows of three bytes per pixel. Widening
// the width first keeps the product from being computed in 32 bits.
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
    // An archive that cannot be opened yields an empty list, so the callers' checks on names or
    // counts fail.
    if (zip == nullptr) return out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &st);
        // st.size is the uncompressed size, which is what zip_fread delivers.
        Bytes bytes(st.size);
        zip_file_t* file = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
        zip_fread(file, bytes.data(), st.size);
        zip_fclose(file);
        // The name belongs to the open archive, so it is copied into a string before zip_close
        // frees it.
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
// A WebP file starts with "RIFF" and a four-byte length, so its own tag sits at bytes 8 to 11.
bool is_webp(const Bytes& b) { return b.size() > 12 && std::string(b.begin() + 8, b.begin() + 12) == "WEBP"; }

class UtilsExport : public testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no test works with an
    // uninitialised library.
    void SetUp() override { ASSERT_TRUE(image_ops::init()); }
    test::TempDir t_;
};

TEST_F(UtilsExport, SameNamesRawFilesAndUnreadableOnes) {
    const auto photo = jpeg(40, 20);
    const Bytes raw = {'n', 'o', 't', ' ', 'r', 'e', 'a', 'l'};
    // Three files share a name in different folders, one is no picture at all, and the last does
    // not exist.
    std::vector<std::string> files = {t_.write("a/IMG_1.jpg", photo).string(), t_.write("b/IMG_1.jpg", photo).string(),
                                      t_.write("c/IMG_1.jpg", photo).string(), t_.write("DSC_2.NEF", raw).string(),
                                      (t_ / "missing.jpg").string()};
    // Only the last part of the asked name may count. Followed literally from the out folder,
    // "../../photos" would land beside the temporary folder, which is checked below.
    auto archive = copy_files_to_zip(files, "../../photos", t_ / "out", std::nullopt);
    ASSERT_TRUE(archive) << archive.error().describe();
    EXPECT_EQ(*archive, (t_ / "out" / "photos.zip").string());
    const auto all = entries(*archive);
    // Entries keep the order of the input, repeated names are numbered from 2, and the missing
    // file is left out without failing the export.
    EXPECT_EQ(names(all), (std::vector<std::string>{"IMG_1.jpg", "IMG_1 (2).jpg", "IMG_1 (3).jpg", "DSC_2.NEF"}));
    EXPECT_EQ(all[1].second, photo);
    EXPECT_EQ(all[3].second, raw);
    EXPECT_FALSE(stdfs::exists(t_.path().parent_path() / "photos.zip"));

    // With options a raw file that cannot be decoded still goes in unchanged.
    ExportOption webp;
    // The mixed case shows that the format name is matched without regard to case, while the new
    // extension is lower case.
    webp.format = "WebP";
    auto converted = copy_files_to_zip(files, "converted", t_ / "out", webp);
    ASSERT_TRUE(converted);
    const auto all_converted = entries(*converted);
    // Only converted files change their extension; DSC_2.NEF keeps both its name and its bytes.
    EXPECT_EQ(names(all_converted),
              (std::vector<std::string>{"IMG_1.webp", "IMG_1 (2).webp", "IMG_1 (3).webp", "DSC_2.NEF"}));
    EXPECT_TRUE(is_webp(all_converted[0].second));
    EXPECT_EQ(all_converted[3].second, raw);
}

TEST_F(UtilsExport, NothingToAddStillWritesAnArchive) {
    // Covers an empty list and a list whose only file is missing. By default libzip leaves no file
    // behind for an archive without entries, so the existence check matters here.
    for (const std::vector<std::string>& files : {std::vector<std::string>{}, {(t_ / "missing.jpg").string()}}) {
        auto archive = copy_files_to_zip(files, "empty", t_ / "out", std::nullopt);
        ASSERT_TRUE(archive) << archive.error().describe();
        ASSERT_TRUE(stdfs::exists(*archive));
        int error = 0;
        // ZIP_CHECKCONS asks for stricter checks of the archive's structure than a normal open.
        zip_t* zip = zip_open(archive->c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
        ASSERT_NE(zip, nullptr) << error;
        EXPECT_EQ(zip_get_num_entries(zip, 0), 0);
        zip_close(zip);
    }
}

TEST_F(UtilsExport, JpegBytesAreNamedJpg) {
    const auto photo = jpeg(40, 20);
    // The names mislead on purpose: a picture without an extension must still be recognised by its
    // content, and a text file must pass through untouched.
    const std::vector<std::string> files = {t_.write("x.png", image_ops::fmt::to_buff(0, image_ops::decode(photo).value(), 100).value()).string(),
                                            t_.write("noext", photo).string(), t_.write("note.txt", {'h', 'i'}).string()};
    ExportOption gif;
    gif.format = "gif";
    auto archive = copy_files_to_zip(files, "gif", t_ / "out", gif);
    ASSERT_TRUE(archive);
    const auto all = entries(*archive);
    // Asking for gif produces JPEG data, so the entries are named after the bytes they hold: x.png
    // becomes x.jpg and noext gains an extension.
    EXPECT_EQ(names(all), (std::vector<std::string>{"x.jpg", "noext.jpg", "note.txt"}));
    EXPECT_TRUE(is_jpeg(all[0].second));
    EXPECT_EQ(all[2].second, (Bytes{'h', 'i'}));

    ExportOption same;  // quality 100, own format, no size: copied as they are
    same.quality = 100;
    auto unchanged = copy_files_to_zip({t_.write("y.jpg", photo).string()}, "same", t_ / "out", same);
    ASSERT_TRUE(unchanged);
    // Encoding again would change the bytes, so equality shows that the file was copied.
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
    // The source is 100 x 50. Width mode ignores the box height: 200 wide gives 50 * 200 / 100 =
    // 100 high, unless ignore_small is false, which stops the enlarging. Contain takes the smaller
    // scale, 50 / 100, and gives 50 x 25. Fill stretches to the box without keeping the
    // proportions.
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
        // at(0) throws on an empty archive, so the test fails there without reading past the end.
        auto image = image_ops::decode(entries(*archive).at(0).second);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->width, c.width);
        EXPECT_EQ(image->height, c.height);
    }
}

// A re-encoded picture is decoded near the size it is wanted at and comes out at exactly the size
// asked, upright, whatever the format it was stored in.
TEST_F(UtilsExport, ShrunkWhileDecodingToTheAskedSize) {
    const auto picture = tesvani::test::gradient(1600, 1200, image_ops::PixelLayout::Rgb8);
    // Stored on its side (1200 x 1600) with EXIF orientation 6: upright it is 1600 x 1200 too.
    const auto side = tesvani::test::gradient(1200, 1600, image_ops::PixelLayout::Rgb8);
    // All four must come out at the same sizes although they differ in format and, for the last,
    // in stored orientation.
    const std::vector<std::string> files = {
        t_.write("j.jpg", tesvani::test::encode(picture, ".jpg")).string(),
        t_.write("n.png", tesvani::test::encode(picture, ".png")).string(),
        t_.write("w.webp", tesvani::test::encode(picture, ".webp")).string(),
        t_.write("t.jpg", tesvani::test::encode(side, ".jpg", 6)).string(),
    };
    struct Case {
        const char* name;
        ExportSize size;
        ExportMode mode;
        std::uint32_t width, height;
    };
    // Upright, each source is 1600 x 1200: contain scales by 400 / 1600 to 400 x 300, and width
    // gives 1200 * 200 / 1600 = 150. If the orientation were ignored, t.jpg would come out of
    // contain as 300 x 400.
    const Case cases[] = {
        {"contain", {400, 400}, ExportMode::Contain, 400, 300},
        {"cover", {300, 300}, ExportMode::Cover, 300, 300},
        {"fill", {160, 90}, ExportMode::Fill, 160, 90},
        {"width", {200, 10}, ExportMode::Width, 200, 150},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExportOption option;
        option.size = c.size;
        option.mode = c.mode;
        option.format = "png";
        // A new budget for each case, so the check at the end concerns this export alone.
        MemoryBudget memory(64u << 20);
        auto archive = copy_files_to_zip(files, c.name, t_ / "out", option, &memory);
        ASSERT_TRUE(archive) << archive.error().describe();
        const auto all = entries(*archive);
        ASSERT_EQ(names(all), (std::vector<std::string>{"j.png", "n.png", "w.png", "t.png"}));
        for (const auto& [name, bytes] : all) {
            SCOPED_TRACE(name);
            auto image = image_ops::decode(bytes);
            ASSERT_TRUE(image);
            EXPECT_EQ(image->width, c.width);
            EXPECT_EQ(image->height, c.height);
        }
        // Every share taken for a picture must have been given back by the time the export
        // returns.
        EXPECT_EQ(memory.held(), 0U);
    }
}

// An export that changes nothing copies each file's bytes without decoding it: it takes no share
// of the budget, not even one too small for any picture, which then refuses a re-encode.
TEST_F(UtilsExport, PlainCopiesAreNeverDecoded) {
    const auto photo = jpeg(400, 300);
    const auto file = t_.write("p.jpg", photo).string();
    MemoryBudget memory(1u << 20);
    ExportOption same;
    same.quality = 100;
    // The upper-case name must count as the file's own format, otherwise the picture would be
    // encoded again.
    same.format = "JPG";
    for (const auto& option : {ExportOption{}, same}) {
        auto archive = copy_files_to_zip({file}, "plain", t_ / "out", option, &memory);
        ASSERT_TRUE(archive) << archive.error().describe();
        const auto all = entries(*archive);
        ASSERT_EQ(all.size(), 1U);
        EXPECT_EQ(all[0].first, "p.jpg");
        EXPECT_EQ(all[0].second, photo);
    }
    // The peak catches a share that was taken and returned in between, which held() would miss.
    EXPECT_EQ(memory.peak(), 0U);

    ExportOption webp;
    webp.format = "webp";
    auto refused = copy_files_to_zip({file}, "webp", t_ / "out", webp, &memory);
    ASSERT_TRUE(refused.has_error());
    // The message must state the limit and name the file, so the user can see which picture was
    // too large.
    EXPECT_NE(refused.error().describe().find("more than the 1 MiB that exports may hold at once"), std::string::npos)
        << refused.error().describe();
    EXPECT_NE(refused.error().describe().find("p.jpg"), std::string::npos) << refused.error().describe();
    // The RGB pixels alone are 400 * 300 * 3 = 360,000 bytes, below the limit, so the estimate
    // counts more than the decoded picture.
    EXPECT_GT(conversion_bytes(file, webp), std::uint64_t{1} << 20);
    EXPECT_EQ(conversion_bytes(file, ExportOption{}), 0U);
    // The refused export leaves no archive behind.
    std::vector<std::string> left;
    for (const auto& entry : stdfs::directory_iterator(t_ / "out")) left.push_back(entry.path().filename().string());
    // A directory is listed in no particular order, so the names are sorted before comparing.
    std::sort(left.begin(), left.end());
    // The second plain export took the name plain_1.zip and did not overwrite the first archive.
    EXPECT_EQ(left, (std::vector<std::string>{"plain.zip", "plain_1.zip"}));
}

TEST(ExportMemoryBudget, SharesWaitInTurnUntilTheyFit) {
    MemoryBudget memory(100);
    // With 60 of 100 held, the 50 asked for by the thread would make 110, so that request has to
    // wait.
    auto first = memory.take(60);
    ASSERT_TRUE(first);
    std::atomic<bool> taken{false};
    std::thread waiter([&] {
        auto second = memory.take(50);
        // The thread's share is a local variable, so its 50 go back as soon as the thread function
        // ends.
        taken = second.has_value();
    });
    while (memory.waiting() == 0) std::this_thread::yield();
    // The loop above ends once the thread is queued. As the 60 are still held here, the flag
    // cannot have been set.
    EXPECT_FALSE(taken);
    EXPECT_EQ(memory.held(), 60U);
    { MemoryBudget::Share given_back = std::move(*first); }
    // The block above moved the first share into a local that died at its closing brace, returning
    // the 60 and letting the thread go on.
    waiter.join();
    EXPECT_TRUE(taken);
    EXPECT_EQ(memory.held(), 0U);
    // A peak of 110 would mean that both shares were held together.
    EXPECT_EQ(memory.peak(), 60U);

    // More than the whole budget can never fit, so the request fails at once and does not join the
    // queue.
    auto too_big = memory.take(101);
    ASSERT_TRUE(too_big.has_error());
    EXPECT_EQ(memory.waiting(), 0U);
}

// A figure in kB from /proc/self/status ("VmRSS", "VmHWM"); -1 when it cannot be read.
long status_kb(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // Matches the key only at the start of the line. stol then skips the padding and stops at
        // the unit, so "VmRSS:   1234 kB" gives 1234.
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
        // Extends the two written bytes to 128 MiB with a hole that reads as zeros.
        stdfs::resize_file(path, file_size);
        files.push_back(path.string());
    }
    {
        // Resets the peak figure to the present one.
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";
        // Forces the write out now, so that a refusal shows in the stream's state and the reset
        // happens before the measurement.
        clear.flush();
        if (!clear) GTEST_SKIP() << "the peak memory figure cannot be reset here";
    }
    const long start = status_kb("VmRSS");
    auto archive = copy_files_to_zip(files, "big", t_ / "out", std::nullopt);
    // Read before the archive is opened again, so the figure covers the export and not the checks.
    const long peak = status_kb("VmHWM");
    ASSERT_TRUE(archive) << archive.error().describe();
    // Rules out the -1 of a failed reading, which would distort the difference below.
    ASSERT_GT(start, 0);
    // The limit of 100 MiB is below the size of one file, so holding even a single photo whole in
    // memory would break it.
    EXPECT_LT(peak - start, 100 * 1024) << "peak " << peak << " kB, start " << start << " kB";

    int error = 0;
    zip_t* zip = zip_open(archive->c_str(), ZIP_RDONLY, &error);
    ASSERT_NE(zip, nullptr);
    ASSERT_EQ(zip_get_num_entries(zip, 0), 8);
    for (zip_uint64_t i = 0; i < 8; ++i) {
        // Only the recorded sizes are looked at; entries() would load each 128 MiB entry into
        // memory.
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
    // The folder holds the two archives and nothing else, so no temporary file outlived either
    // export.
    EXPECT_EQ(left, (std::vector<std::string>{"big.zip", "small.zip"}));
}

TEST_F(UtilsExport, DestinationRules) {
    test::write_file(t_ / "file", "x");
    // The destination exists but is a plain file, which is refused; a missing folder, as in the
    // next call, is created with its parents.
    auto r = copy_files_to_zip({}, "a", t_ / "file", std::nullopt);
    ASSERT_TRUE(r.has_error());
    EXPECT_EQ(r.error().message(), "Destination folder does not exist");
    auto created = copy_files_to_zip({}, "..", t_ / "new" / "deep", std::nullopt);
    ASSERT_TRUE(created);
    // ".." leaves no usable name, so the archive is called export.zip and stays inside the
    // destination.
    EXPECT_EQ(*created, (t_ / "new" / "deep" / "export.zip").string());
    EXPECT_EQ(archive_base_name("a/b\\c"), "c");
    // The number goes before the extension and counts on past names in use: "a (2).jpg" is taken,
    // so 3 is next.
    EXPECT_EQ(unique_entry_name("a.jpg", {"a.jpg", "a (2).jpg"}), "a (3).jpg");
    EXPECT_EQ(unique_entry_name("noext", {"noext"}), "noext (2)");
}

}  // namespace
}  // namespace tesvani::utils::export_
