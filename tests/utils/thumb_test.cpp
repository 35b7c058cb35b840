/*
 * Thumbnails are made from real picture files, and both the returned bytes and the entries in the
 * cache folder are examined. The fixture points TESVANI_WORK_DIR at a temporary folder, so entries
 * land in its "cache/thumb". Many tests read an entry's name to learn the photo's 16-character
 * prefix and then place or remove files under that name. Colour blocks in the test pictures show
 * whether orientation and colours survive, and cut or damaged files show that failures come back
 * as errors.
 */
#include "utils/thumb.h"

#include "image_ops/decode.h"
#include "image_ops/fmt/to_buff.h"
#include "image_ops/image.h"
#include "image_ops/init.h"

#include "support/image_fixtures.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <vips/vips8>

#include <fmt/core.h>

#include <algorithm>
#include <functional>
#include <thread>

namespace tesvani::utils::thumb {
namespace {
namespace stdfs = std::filesystem;

image_ops::Image gradient(std::uint32_t width, std::uint32_t height) {
    image_ops::Image image;
    image.width = width;
    image.height = height;
    image.layout = image_ops::PixelLayout::Rgb8;
    image.data.resize(std::size_t{width} * height * 3);
    // The cast keeps the value modulo 256, so the bytes run through a repeating pattern instead of
    // one flat colour.
    for (std::size_t i = 0; i < image.data.size(); ++i) image.data[i] = static_cast<std::uint8_t>(i * 7);
    return image;
}

std::vector<std::uint8_t> jpeg(std::uint32_t width, std::uint32_t height) {
    return image_ops::fmt::to_buff(1, gradient(width, height), 90).value();
}

std::pair<std::uint32_t, std::uint32_t> size_of(const std::vector<std::uint8_t>& bytes) {
    auto image = image_ops::decode(bytes);
    // Bytes that do not decode give 0 x 0, which fails the caller's size comparison without
    // touching a missing image.
    if (!image) return {0, 0};
    return {image->width, image->height};
}

std::vector<std::uint8_t> bytes_of(const stdfs::path& path) {
    const auto text = test::read_file(path);
    return {text.begin(), text.end()};
}

// The order of the members matters: env_ takes its value from work_, so work_ must be declared
// first. On the way out the variable is restored before the folder goes.
class UtilsThumb : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(image_ops::init()); }
    test::TempDir work_;
    test::ScopedEnv env_{"TESVANI_WORK_DIR", work_.path().string()};
    stdfs::path thumbs() const { return work_ / "cache" / "thumb"; }
};

TEST_F(UtilsThumb, MakesCachesAndKeepsSizesApart) {
    const auto source = work_.write("wide.jpg", jpeg(300, 150));
    auto first = thumbnail(source, std::nullopt);
    ASSERT_TRUE(first) << first.error().describe();
    // The longer side takes the default box of 144, so 300 x 150 becomes 144 x 72.
    EXPECT_EQ(size_of(*first), (std::pair<std::uint32_t, std::uint32_t>{144, 72}));
    // A single entry exists at this point, so the first one listed is this photo's. Its first 16
    // characters are shared by the photo's other entries.
    const auto hash = stdfs::directory_iterator(thumbs())->path().filename().string().substr(0, 16);
    EXPECT_EQ(test::read_file(thumbs() / (hash + ".webp.ext")).size(), first->size());

    // Another size never gets the default entry; each size has its own.
    auto small = thumbnail(source, 64);
    ASSERT_TRUE(small);
    EXPECT_EQ(size_of(*small), (std::pair<std::uint32_t, std::uint32_t>{64, 32}));
    EXPECT_TRUE(stdfs::exists(thumbs() / (hash + "-64.webp.ext")));
    // Cached bytes come back unchanged, even if the entry no longer matches a fresh encoding.
    test::write_file(thumbs() / (hash + ".webp.ext"), "cached");
    // Asking for 144 by number must reach the same entry as asking for no size. The planted text
    // coming back shows that the cache was read and nothing was encoded anew.
    auto again = thumbnail(source, 144);
    ASSERT_TRUE(again);
    EXPECT_EQ(std::string(again->begin(), again->end()), "cached");

    // Pictures smaller than the box grow to touch it.
    auto grown = thumbnail(work_.write("small.jpg", jpeg(100, 50)), std::nullopt);
    ASSERT_TRUE(grown);
    EXPECT_EQ(size_of(*grown), (std::pair<std::uint32_t, std::uint32_t>{144, 72}));
}

// The colour of the thumbnail's block at (column, row) of a 2 x 2 grid: 'R', 'G', 'B' or 'W'.
char block_colour(const image_ops::Image& image, int column, int row) {
    const auto rgb = image_ops::to_rgb8(image);
    // This is the middle of the block, away from the edges where scaling mixes colours: at a width
    // of 144 the columns are sampled at 36 and 108.
    const std::size_t x = image.width * (2 * column + 1) / 4;
    const std::size_t y = image.height * (2 * row + 1) / 4;
    const std::uint8_t* p = rgb.data.data() + (y * rgb.width + x) * 3;
    // White must be tested first, because its red part would also pass the next check.
    if (p[0] > 128 && p[1] > 128 && p[2] > 128) return 'W';
    if (p[0] > 128) return 'R';
    return p[1] > 128 ? 'G' : 'B';
}

TEST_F(UtilsThumb, KeepsOrientationAndSizeOfLargePhotos) {
    // Stored as red, green over blue, white; large enough that the decoder shrinks while
    // decoding. Each orientation must come out upright, fitted to the box.
    struct Case {
        int orientation;
        const char* blocks;  // top-left, top-right, bottom-left, bottom-right
    };
    // For orientation 6 the stored picture is turned a quarter clockwise: the lower left blue
    // comes to the top left and red to the top right, which gives "BRWG".
    const Case cases[] = {{1, "RGBW"}, {2, "GRWB"}, {3, "WBGR"}, {4, "BWRG"},
                          {5, "RBGW"}, {6, "BRWG"}, {7, "WGBR"}, {8, "GWRB"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.orientation);
        const auto source = work_.write("q" + std::to_string(c.orientation) + ".jpg",
                                        test::encode(test::quadrants(800, 400), ".jpg", c.orientation));
        auto thumb = thumbnail(source, std::nullopt);
        ASSERT_TRUE(thumb) << thumb.error().describe();
        auto image = image_ops::decode(*thumb);
        ASSERT_TRUE(image);
        // Orientations 5 to 8 swap the sides, so 800 x 400 stands as 400 x 800 and fits as 72 x
        // 144.
        const bool turned = c.orientation >= 5;
        EXPECT_EQ(image->width, turned ? 72u : 144u);
        EXPECT_EQ(image->height, turned ? 144u : 72u);
        const std::string got{block_colour(*image, 0, 0), block_colour(*image, 1, 0),
                              block_colour(*image, 0, 1), block_colour(*image, 1, 1)};
        EXPECT_EQ(got, c.blocks);
    }
}

// The quadrants picture as a JPEG of one kind, written by libvips with the given save options.
std::vector<std::uint8_t> quadrants_jpeg(std::uint32_t block, bool cmyk, vips::VOption* options) {
    // The pixels are not copied by new_from_memory, so this picture must live until the JPEG has
    // been written.
    const auto picture = test::quadrants(block, block / 2);
    vips::VImage image = vips::VImage::new_from_memory(const_cast<std::uint8_t*>(picture.data.data()),
                                                       picture.data.size(), static_cast<int>(picture.width),
                                                       static_cast<int>(picture.height), 3, VIPS_FORMAT_UCHAR)
                             .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    // Inks straight from the colours (no black ink), so that each block keeps its hue through
    // any CMYK profile.
    if (cmyk) {
        // Red (255, 0, 0) becomes the inks (0, 255, 255) with a black of 0. The subtraction leaves
        // the byte format, so the result is cast back before it is labelled as CMYK.
        image = (255 - image)
                    .bandjoin(0)
                    .cast(VIPS_FORMAT_UCHAR)
                    .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK));
    }
    // The pixels stay as they are and only the tag is set, so the reader has to do the turning.
    image.set("orientation", 6);
    void* buffer = nullptr;
    std::size_t size = 0;
    // libvips deletes the options object after the call, so each one can serve for a single
    // picture.
    image.write_to_buffer(".jpg", &buffer, &size, options->set("Q", 95));
    std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + size);
    // The buffer was allocated by libvips and belongs to the caller; the bytes have been copied
    // out by now.
    g_free(buffer);
    return out;
}

TEST_F(UtilsThumb, JpegsOfEveryKindComeOutUprightInTheirColours) {
    struct Case {
        const char* kind;
        std::uint32_t block;
        bool cmyk;
        vips::VOption* options;
    };
    // The rows differ in how the JPEG is stored, not in what it shows, so they share one expected
    // result.
    const Case cases[] = {
        {"baseline, reduced by 8", 1600, false, vips::VImage::option()},
        {"baseline, reduced by 4", 800, false, vips::VImage::option()},
        {"baseline, small", 100, false, vips::VImage::option()},
        {"progressive", 1600, false, vips::VImage::option()->set("interlace", true)},
        {"no chroma subsampling", 800, false,
         vips::VImage::option()->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_OFF)},
        {"restart markers", 800, false, vips::VImage::option()->set("restart_interval", 1)},
        {"embedded colour profile", 800, false, vips::VImage::option()->set("profile", "srgb")},
        {"CMYK", 800, true, vips::VImage::option()},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        // The picture is encoded once for both boxes, because its options object cannot be used a
        // second time.
        const auto source = work_.write(fmt::format("kind{}.jpg", n++), quadrants_jpeg(c.block, c.cmyk, c.options));
        for (const std::uint32_t box : {144U, 64U}) {
            auto thumb = thumbnail(source, box);
            ASSERT_TRUE(thumb) << thumb.error().describe();
            auto image = image_ops::decode(*thumb);
            ASSERT_TRUE(image);
            // Stored 2:1 and turned a quarter: it stands 1:2 in the box.
            const std::uint32_t side = std::min(box, 2 * c.block);
            // For the box of 144 this gives 72 x 144, and for 64 it gives 32 x 64.
            EXPECT_EQ(image->width, side / 2);
            EXPECT_EQ(image->height, side);
            const std::string got{block_colour(*image, 0, 0), block_colour(*image, 1, 0),
                                  block_colour(*image, 0, 1), block_colour(*image, 1, 1)};
            EXPECT_EQ(got, "BRWG");
        }
    }
}

// The offset just past the first marker `code` (0xFF, code), or the size when there is none.
std::size_t after_marker(const std::vector<std::uint8_t>& bytes, std::uint8_t code) {
    // The bound i + 1 keeps the look at the following byte inside the data and also covers an
    // empty vector. A marker at offset 2 gives 4.
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
        if (bytes[i] == 0xFF && bytes[i + 1] == code) return i + 2;
    }
    return bytes.size();
}

TEST_F(UtilsThumb, DamagedJpegsFailOrFitButNeverReadOutside) {
    const auto whole = quadrants_jpeg(800, false, vips::VImage::option());
    const std::size_t scan = after_marker(whole, 0xDA);
    // The damage below uses fixed offsets up to a few hundred bytes past the scan marker, so the
    // file must be long enough for them.
    ASSERT_LT(scan + 1000, whole.size());
    struct Case {
        const char* damage;
        std::function<void(std::vector<std::uint8_t>&)> apply;
        bool must_fail;
    };
    // Rows with must_fail set have lost something the decoder cannot do without. For the others
    // both outcomes are accepted, an error or a thumbnail, but a thumbnail must have the right
    // size.
    const Case cases[] = {
        {"cut inside the header", [](auto& b) { b.resize(40); }, true},
        {"cut just after the scan header", [scan](auto& b) { b.resize(scan + 12); }, true},
        {"cut inside the scan", [](auto& b) { b.resize(b.size() * 2 / 3); }, true},
        {"zero width", [](auto& b) {
             // After the frame marker come two length bytes, one for precision, two for the height
             // and two for the width, which puts the width at offsets 5 and 6.
             const std::size_t frame = after_marker(b, 0xC0);
             b[frame + 5] = 0;
             b[frame + 6] = 0;
         }, true},
        {"Huffman tables wiped", [](auto& b) {
             // Two length bytes and one table id come first, so the sixteen counts of codes per
             // length lie at offsets 3 to 18.
             const std::size_t table = after_marker(b, 0xC4);
             std::fill(b.begin() + static_cast<std::ptrdiff_t>(table) + 3,
                       b.begin() + static_cast<std::ptrdiff_t>(table) + 19, 0xFF);
         }, false},
        {"noise inside the scan", [scan](auto& b) {
             // The loop stops two bytes before the end, so the end marker stays whole and the
             // damage lies in the picture data.
             for (std::size_t i = scan + 200; i < b.size() - 2; i += 997) b[i] ^= 0x5A;
         }, false},
        {"a restart marker where none belongs", [scan](auto& b) {
             // The picture was saved without a restart interval, so the decoder has no reason to
             // expect this marker.
             b[scan + 300] = 0xFF;
             b[scan + 301] = 0xD3;
         }, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.damage);
        // Each row damages its own copy, so the damage does not add up from row to row.
        auto bytes = whole;
        c.apply(bytes);
        const auto source = work_.write(fmt::format("damaged{}.jpg", n++), bytes);
        auto thumb = thumbnail(source, std::nullopt);
        if (c.must_fail) {
            EXPECT_TRUE(thumb.has_error());
        } else if (thumb) {
            // The 800 x 400 picture carries orientation 6, so it stands upright in the box.
            EXPECT_EQ(size_of(*thumb), (std::pair<std::uint32_t, std::uint32_t>{72, 144}));
        }
    }
    // A stray byte before every restart marker: libvips' loader gives up at the hundredth
    // warning, and so does the thumbnail.
    const auto marked = quadrants_jpeg(800, false, vips::VImage::option()->set("restart_interval", 1));
    std::vector<std::uint8_t> strayed;
    const std::size_t marked_scan = after_marker(marked, 0xDA);
    for (std::size_t i = 0; i < marked.size(); ++i) {
        // In scan data a plain 0xFF byte is followed by 0, so 0xFF with 0xD0 to 0xD7 is a real
        // restart marker. Looking only past the scan marker leaves the header as it was.
        if (i > marked_scan && i + 1 < marked.size() && marked[i] == 0xFF && marked[i + 1] >= 0xD0 && marked[i + 1] <= 0xD7) {
            strayed.push_back(0);
        }
        strayed.push_back(marked[i]);
    }
    EXPECT_TRUE(thumbnail(work_.write("strayed.jpg", strayed), std::nullopt).has_error());
}

TEST_F(UtilsThumb, EveryDecodedFormatFitsTheBox) {
    using image_ops::PixelLayout;
    struct Case {
        const char* suffix;
        PixelLayout layout;
        std::uint32_t width, height;
        std::optional<std::uint32_t> size;
        std::pair<std::uint32_t, std::uint32_t> expected;
    };
    // The shorter side is rounded to the nearest pixel: 3001 x 2000 in a box of 256 gives 2000 x
    // 256 / 3001 = 170.6, so 171. The box binds the longer side, which is the height for 900 x
    // 1800 and gives 50 x 100.
    const Case cases[] = {
        {".jpg", PixelLayout::Rgb8, 2400, 1800, std::nullopt, {144, 108}},
        {".jpg", PixelLayout::Rgb8, 3001, 2000, 256, {256, 171}},
        {".jpg", PixelLayout::Rgb8, 100, 50, std::nullopt, {144, 72}},
        {".jpg", PixelLayout::L8, 1600, 1200, std::nullopt, {144, 108}},
        // Already at its size: nothing is scaled, yet it must still encode.
        {".png", PixelLayout::L8, 144, 72, std::nullopt, {144, 72}},
        {".png", PixelLayout::Rgb16, 144, 96, std::nullopt, {144, 96}},
        {".png", PixelLayout::La8, 1200, 300, std::nullopt, {144, 36}},
        {".webp", PixelLayout::Rgb8, 900, 1800, 100, {50, 100}},
        {".tif", PixelLayout::Rgb16, 640, 480, std::nullopt, {144, 108}},
        {".gif", PixelLayout::Rgb8, 300, 150, std::nullopt, {144, 72}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}x{} layout {}", c.suffix, c.width, c.height, static_cast<int>(c.layout)));
        // Several rows share a suffix, so the counter gives each picture a file name of its own.
        const auto source = work_.write(fmt::format("f{}{}", n++, c.suffix),
                                        test::encode(test::gradient(c.width, c.height, c.layout), c.suffix));
        auto thumb = thumbnail(source, c.size);
        ASSERT_TRUE(thumb) << thumb.error().describe();
        EXPECT_EQ(size_of(*thumb), c.expected);
    }
}

TEST_F(UtilsThumb, TruncatedPhotoFailsAndLeavesNoEntry) {
    struct Case {
        const char* suffix;
        std::uint32_t width, height;
    };
    // Small ones decode whole; the large JPEG shrinks while decoding.
    const Case cases[] = {{".jpg", 300, 150}, {".jpg", 2400, 1600}, {".png", 600, 400},
                          {".webp", 600, 400}, {".tif", 600, 400}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.suffix, c.width));
        auto bytes = test::encode(test::gradient(c.width, c.height, image_ops::PixelLayout::Rgb8), c.suffix);
        // Half the file is gone, so a decoder that quietly filled in the missing part would turn
        // up here as a thumbnail.
        bytes.resize(bytes.size() / 2);
        const auto source = work_.write(fmt::format("cut{}{}", n++, c.suffix), bytes);
        EXPECT_TRUE(thumbnail(source, std::nullopt).has_error());
        // A second request with another size must fail as well, so the first failure has left
        // nothing behind that could answer it.
        EXPECT_TRUE(thumbnail(source, 64).has_error());
    }
    // The folder may have been created before the decoding failed, but it must not hold an entry
    // or a half-written file.
    EXPECT_TRUE(!stdfs::exists(thumbs()) || stdfs::is_empty(thumbs()));
}

TEST_F(UtilsThumb, ManyRequestsForOnePhotoAtOnce) {
    const auto source = work_.write("shared.jpg", jpeg(1200, 800));
    constexpr int threads = 8;
    // Each thread writes to its own slot, so no lock is needed. A failed request leaves its slot
    // empty, which cannot match the size checked below.
    std::vector<std::vector<std::uint8_t>> got(threads);
    {
        // The jthreads join when this scope ends, so the results are complete before they are
        // read.
        std::vector<std::jthread> pool;
        for (int i = 0; i < threads; ++i) {
            pool.emplace_back([&, i] {
                auto thumb = thumbnail(source, std::nullopt);
                if (thumb) got[i] = std::move(*thumb);
            });
        }
    }
    for (const auto& bytes : got) EXPECT_EQ(size_of(bytes), (std::pair<std::uint32_t, std::uint32_t>{144, 96}));
    // One entry, no staged file left behind.
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(thumbs())) names.push_back(entry.path().filename().string());
    // This must stop the test on a wrong count, because names[0] is read next.
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].ends_with(".webp.ext"));
}

TEST_F(UtilsThumb, SizeIsBoundedBeforeAnyWork) {
    const auto source = work_.write("a.jpg", jpeg(40, 40));
    // 0 and 4097 lie just outside the accepted range of 1 to 4096; the largest value would ask for
    // an enormous picture if it got through.
    for (std::uint32_t size : {0u, 4097u, 4'000'000'000u}) {
        SCOPED_TRACE(size);
        auto r = thumbnail(source, size);
        ASSERT_TRUE(r.has_error());
        // The message carries its status in front of the bar, so the prefix must stay as it is.
        EXPECT_TRUE(r.error().message().starts_with("400|"));
        EXPECT_TRUE(empty(size).has_error());
    }
    // Not even the cache folder exists, so the sizes were refused before anything was prepared.
    // The next line shows that the upper bound itself is allowed.
    EXPECT_FALSE(stdfs::exists(thumbs()));
    EXPECT_TRUE(thumbnail(source, 4096));
}

TEST_F(UtilsThumb, ProvidedPictureAndStoredEntries) {
    const auto source = work_.write("a.jpg", jpeg(60, 30));
    // This first request is made to learn the entry's name, from which the name of the provided
    // picture is built.
    ASSERT_TRUE(thumbnail(source, std::nullopt));
    const auto entry = stdfs::directory_iterator(thumbs())->path();
    const auto hash = entry.filename().string().substr(0, 16);
    // The made entry has to go, so that the answer can come from the provided picture alone.
    stdfs::remove(entry);
    test::write_file(thumbs() / (hash + ".image.bin"), "provided");
    auto provided = thumbnail(source, std::nullopt);
    ASSERT_TRUE(provided);
    EXPECT_EQ(std::string(provided->begin(), provided->end()), "provided");
    // The provided bytes are handed out as they are, and no entry is made from them.
    EXPECT_FALSE(stdfs::exists(entry));

    // thumbnail_image leaves an existing entry alone and fills a missing one.
    test::write_file(entry, "kept");
    // A rewritten entry would hold encoded bytes instead of the planted text.
    ASSERT_TRUE(thumbnail_image(source, std::nullopt, gradient(10, 10)));
    EXPECT_EQ(test::read_file(entry), "kept");
    ASSERT_TRUE(thumbnail_image(source, 32, gradient(64, 16)));
    // The source photo is 60 x 30, so 32 x 8 can only come from the 64 x 16 picture passed in.
    EXPECT_EQ(size_of(bytes_of(thumbs() / (hash + "-32.webp.ext"))),
              (std::pair<std::uint32_t, std::uint32_t>{32, 8}));
    EXPECT_TRUE(thumbnail(work_ / "missing.jpg", std::nullopt).has_error());
}

TEST_F(UtilsThumb, IsCachedSeesTheEntryOrAProvidedPictureAndNeverMakesOne) {
    const auto source = work_.write("seen.jpg", jpeg(60, 30));
    auto before = is_cached(source);
    ASSERT_TRUE(before) << before.error().describe();
    EXPECT_FALSE(*before);
    // An empty cache folder is accepted here; an entry in it is not.
    EXPECT_FALSE(stdfs::exists(thumbs()) && !stdfs::is_empty(thumbs()));

    ASSERT_TRUE(thumbnail(source, std::nullopt));
    EXPECT_EQ(is_cached(source).value(), true);
    const auto entry = stdfs::directory_iterator(thumbs())->path();
    const auto hash = entry.filename().string().substr(0, 16);
    stdfs::remove(entry);
    // The answer follows the files on disk and is not remembered from the call before.
    EXPECT_EQ(is_cached(source).value(), false);
    test::write_file(thumbs() / (hash + ".image.bin"), "provided");
    EXPECT_EQ(is_cached(source).value(), true);
    // Only the default size counts.
    stdfs::remove(thumbs() / (hash + ".image.bin"));
    ASSERT_TRUE(thumbnail(source, 64));
    EXPECT_EQ(is_cached(source).value(), false);
    // A photo that is not there gives an error, not a plain false.
    EXPECT_TRUE(is_cached(work_ / "missing.jpg").has_error());
}

TEST_F(UtilsThumb, RewrittenPhotoGetsItsNewThumbnail) {
    // The same file, rewritten in place between requests: each answer fits the picture it holds.
    const auto source = work_ / "photo.jpg";
    const std::pair<std::uint32_t, std::uint32_t> shapes[] = {{300, 150}, {150, 300}, {200, 200}};
    // The three shapes give thumbnails of different sizes, 144 x 72, 72 x 144 and 144 x 144, so an
    // answer left over from the earlier picture cannot pass.
    for (const auto& [width, height] : shapes) {
        SCOPED_TRACE(fmt::format("{}x{}", width, height));
        const auto bytes = jpeg(width, height);
        test::write_file(source, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        const auto longest = std::max(width, height);
        // Multiplying before dividing keeps the integer result exact: 144 x 150 / 300 = 72, where
        // 150 / 300 alone would be 0.
        const std::pair<std::uint32_t, std::uint32_t> expected{144 * width / longest, 144 * height / longest};
        // The first request meets a changed file and the second one an unchanged file; both must
        // fit the new shape.
        for (int request = 0; request < 2; ++request) {
            auto thumb = thumbnail(source, std::nullopt);
            ASSERT_TRUE(thumb) << thumb.error().describe();
            EXPECT_EQ(size_of(*thumb), expected);
        }
    }
}

TEST_F(UtilsThumb, NewEntriesGoWhereTheCacheIsNow) {
    ASSERT_TRUE(thumbnail(work_.write("a.jpg", jpeg(60, 30)), std::nullopt));
    // The work folder moves: a photo not seen before is stored under the new one.
    test::TempDir moved;
    // This overrides the fixture's value and is destroyed before it, so the fixture still restores
    // the original one. The photo itself is written to the old folder; only the cache moves.
    test::ScopedEnv env("TESVANI_WORK_DIR", moved.path().string());
    ASSERT_TRUE(thumbnail(work_.write("b.jpg", jpeg(30, 60)), std::nullopt));
    std::size_t entries = 0;
    for (const auto& entry : stdfs::directory_iterator(moved / "cache" / "thumb")) {
        EXPECT_TRUE(entry.path().filename().string().ends_with(".webp.ext"));
        ++entries;
    }
    // One entry means that the first photo's thumbnail was not carried over.
    EXPECT_EQ(entries, 1u);
}

TEST_F(UtilsThumb, RawPicturesAndPlaceholder) {
    const auto bytes = jpeg(20, 10);
    // The upper-case extension must be recognised like the lower-case one, and the file's bytes
    // come back unchanged.
    const auto jpg = work_.write("a.JPG", bytes);
    auto same = image_raw(jpg);
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, bytes);
    for (const char* name : {"a.bmp", "noext"}) {
        SCOPED_TRACE(name);
        // The content is a good JPEG in both cases, so the refusal rests on the name alone.
        auto r = image_raw(work_.write(name, bytes));
        ASSERT_TRUE(r.has_error());
        EXPECT_EQ(r.error().message(), "不支持的图片格式");
    }
    // An accepted extension is not enough: three bytes cannot be decoded as a picture.
    EXPECT_TRUE(image_raw(work_.write("broken.NEF", {1, 2, 3})).has_error());
    // Without an extension a picture is still decoded by its content.
    EXPECT_TRUE(thumbnail(work_.write("noext2", bytes), std::nullopt));

    for (std::optional<std::uint32_t> size : {std::optional<std::uint32_t>(), std::optional<std::uint32_t>(1)}) {
        auto png = empty(size);
        ASSERT_TRUE(png);
        auto image = image_ops::decode(*png);
        ASSERT_TRUE(image);
        // Without a size the placeholder takes the default box of 144; 1 is the smallest size
        // allowed.
        EXPECT_EQ(image->width, size.value_or(144));
        EXPECT_EQ(image->height, size.value_or(144));
        const auto rgba = image_ops::to_rgba8(*image);
        // Zero in all four channels, alpha included, means fully transparent.
        EXPECT_TRUE(std::all_of(rgba.data.begin(), rgba.data.end(), [](std::uint8_t b) { return b == 0; }));
    }
}

}  // namespace
}  // namespace tesvani::utils::thumb
