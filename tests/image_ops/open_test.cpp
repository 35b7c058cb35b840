/*
 * Tests opening pictures from files and from buffers: the bound on pixels, orientation, the layout
 * each format decodes to, the error texts and the fallback to the raw decoder. Most cases encode a
 * small synthetic picture, write it to a temporary directory and compare what comes back with the
 * source. JPEG decoding is instead held against libvips' own loader, sample by sample, on whole,
 * damaged and camera files. One test fits pictures on many threads, and the last two call the
 * format guess and the decoder directly.
 */
#include "image_ops/open.h"

#include "image_ops/decode.h"
#include "image_ops/hash.h"
#include "image_ops/open_fit.h"
#include "image_ops/orientation.h"
#include "support/bomb_files.h"
#include "support/image_fixtures.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>
#include <vips/vips8>

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

namespace tesvani::image_ops {
namespace {

using test::TempDir;

class ImageOpsOpen : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::init_images(); }
};

// Converts to 8-bit RGB first, so that callers can compare colours whatever the layout. The point
// must lie inside the picture, as nothing here checks it.
std::array<int, 3> pixel(const Image& image, std::uint32_t x, std::uint32_t y) {
    const Image rgb = to_rgb8(image);
    const std::uint8_t* p = rgb.data.data() + (static_cast<std::size_t>(y) * rgb.width + x) * 3;
    return {p[0], p[1], p[2]};
}

// JPEG is lossy, so each channel may be off by up to 40; that still tells pure red from any other
// fully saturated colour.
bool near(std::array<int, 3> got, std::array<int, 3> want) {
    for (int c = 0; c < 3; ++c) {
        if (std::abs(got[c] - want[c]) > 40) return false;
    }
    return true;
}

// Small files that declare huge pictures are refused from their header, before a pixel is
// decoded; the bound is a setting, and an animation decodes its first frame only.
TEST_F(ImageOpsOpen, PicturesOverThePixelBoundAreRefusedFromTheirHeader) {
    TempDir dir;
    const auto small_jpeg = test::encode(test::quadrants(16, 8), ".jpg");
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool refused;
    };
    // 30000 x 30000 is 900 million pixels and 65500 x 65500 about 4,290 million, both over the
    // default bound of 200 million; 2000 x 1000 is only 2 million.
    const Case cases[] = {
        {"grey PNG of 30000 x 30000", bombs::png(30000, 30000), true},
        {"JPEG claiming 65500 x 65500", bombs::jpeg_claiming(small_jpeg, 65500, 65500), true},
        {"PNG of 2000 x 1000", bombs::png(2000, 1000), false},
        {"GIF of 5000 frames", bombs::gif(64, 48, 5000), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = test::write_bytes(dir, "bomb", c.bytes);
        auto image = image_open(path);
        if (c.refused) {
            ASSERT_FALSE(image);
            EXPECT_NE(image.error().describe().find("more than the bound of 200 million"), std::string::npos)
                << image.error().describe();
            // The one pass over the rows has to apply the same bound and report it in the same
            // words.
            auto scanned = open_hashed_fit(path, 64);
            ASSERT_FALSE(scanned);
            EXPECT_EQ(scanned.error().describe(), image.error().describe());
        } else {
            ASSERT_TRUE(image) << image.error().describe();
            // For the animation this catches frames stacked into one picture: 64 x 48 x 5000 is
            // over 15 million pixels, against the 2 million allowed here.
            EXPECT_LE(std::size_t(image->width) * image->height, std::size_t(2000) * 1000);
        }
    }
    // Set only after the loop, whose cases rely on the default bound. At one megapixel the picture
    // of 2 million pixels that opened above is refused.
    const test::ScopedEnv bound("TESVANI_DECODE_MEGAPIXELS", "1");
    auto refused = image_open(test::write_bytes(dir, "p.png", bombs::png(2000, 1000)));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().describe().find("2000 x 1000"), std::string::npos) << refused.error().describe();
}

TEST_F(ImageOpsOpen, JpegIsTurnedByEveryOrientation) {
    // 2 x 2 blocks of 16 x 8 pixels: the source is 32 x 16, red at the top left.
    const Image source = test::quadrants(16, 8);
    TempDir dir;
    struct Case {
        int orientation;
        std::uint32_t width, height;
        // Where the centre of the red block (source 8, 4) lands.
        std::uint32_t red_x, red_y;
    };
    // Orientation 2 mirrors x, so 8 becomes 31 - 8 = 23. Orientation 6 turns clockwise: the new x
    // is 15 - 4 = 11 and the new y is the old x, 8. Orientations 5 to 8 swap the sides. The values
    // 0 and 9 lie outside 1 to 8 and leave the picture as stored.
    const Case cases[] = {
        {1, 32, 16, 8, 4},  {2, 32, 16, 23, 4},  {3, 32, 16, 23, 11}, {4, 32, 16, 8, 11},
        {5, 16, 32, 4, 8},  {6, 16, 32, 11, 8},  {7, 16, 32, 11, 23}, {8, 16, 32, 4, 23},
        {0, 32, 16, 8, 4},  {9, 32, 16, 8, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.orientation);
        const auto path = test::write_bytes(dir, "o" + std::to_string(c.orientation) + ".jpg", test::encode(source, ".jpg", c.orientation));
        auto image = image_open(path);
        ASSERT_TRUE(image) << image.error().describe();
        EXPECT_EQ(image->width, c.width);
        EXPECT_EQ(image->height, c.height);
        EXPECT_EQ(image->layout, PixelLayout::Rgb8);
        EXPECT_TRUE(near(pixel(*image, c.red_x, c.red_y), {255, 0, 0}));
    }
}

TEST_F(ImageOpsOpen, LargeJpegWithOrientationSixIsTurned) {
    const Image source = test::quadrants(2000, 1500);
    TempDir dir;
    const auto path = test::write_bytes(dir, "big.jpg", test::encode(source, ".jpg", 6));
    auto image = image_open(path);
    ASSERT_TRUE(image) << image.error().describe();
    EXPECT_EQ(image->width, 3000u);
    EXPECT_EQ(image->height, 4000u);
    // The stored picture is 4000 x 3000 with red at the top left; a clockwise quarter turn takes
    // that corner to the top right.
    EXPECT_TRUE(near(pixel(*image, 2999, 0), {255, 0, 0}));
}

TEST_F(ImageOpsOpen, DecodesEachFormatInItsLayout) {
    const Image rgba = test::gradient(20, 10, PixelLayout::Rgba8);
    const Image rgb = test::gradient(20, 10, PixelLayout::Rgb8);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        PixelLayout layout;
        // Marks the cases whose samples are compared with the source byte for byte; in the others
        // source is null and must not be read.
        bool lossless;
        const Image* source;
    };
    // The cases point at rgba and rgb, so both must outlive the table. The GIF comes back with an
    // alpha channel although its source has none.
    const Case cases[] = {
        {"png with alpha", test::encode(rgba, ".png"), PixelLayout::Rgba8, true, &rgba},
        {"png 16-bit", test::encode(test::gradient(20, 10, PixelLayout::Rgb16), ".png"), PixelLayout::Rgb16, false, nullptr},
        {"png grey", test::encode(test::gradient(20, 10, PixelLayout::L8), ".png"), PixelLayout::L8, false, nullptr},
        {"tiff", test::encode(rgb, ".tif"), PixelLayout::Rgb8, true, &rgb},
        {"webp lossless", test::encode(rgb, ".webp[lossless]"), PixelLayout::Rgb8, true, &rgb},
        {"gif", test::encode(rgb, ".gif"), PixelLayout::Rgba8, false, nullptr},
        {"qoi", test::encode_qoi(rgba), PixelLayout::Rgba8, true, &rgba},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto image = image_open_buff(c.bytes);
        ASSERT_TRUE(image) << image.error().describe();
        EXPECT_EQ(image->width, 20u);
        EXPECT_EQ(image->height, 10u);
        EXPECT_EQ(image->layout, c.layout);
        if (c.lossless) {
            EXPECT_EQ(image->data, c.source->data);
        }
        // The file name takes no part: the same bytes open under any name.
        auto from_file = image_open(test::write_bytes(dir, "picture.bin", c.bytes));
        ASSERT_TRUE(from_file) << from_file.error().describe();
        EXPECT_EQ(from_file->data, image->data);
    }
}

TEST_F(ImageOpsOpen, UnreadableContentFailsWithTheDecoderError) {
    TempDir dir;
    const Image rgb = test::gradient(8, 8, PixelLayout::Rgb8);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* message;
    };
    // TGA has no signature at its start, so the content alone does not tell the format.
    const std::vector<std::uint8_t> tga = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 24, 0, 1, 2, 3};
    const Case cases[] = {
        {"avif", test::encode(rgb, ".avif"), "The image format Avif is not supported"},
        {"tga", tga, "The image format could not be determined"},
        {"empty", {}, "The image format could not be determined"},
        {"pcx", {0x0a, 0x05, 0x01, 0x08}, "The image format Pcx is not supported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each file is named .jpg whatever it holds, so the message shows that the content was
        // judged and not the name.
        auto image = image_open(test::write_bytes(dir, std::string(c.name) + ".jpg", c.bytes));
        ASSERT_FALSE(image);
        EXPECT_EQ(image.error().message(), c.message);
    }
    auto truncated = test::encode(test::gradient(128, 128, PixelLayout::Rgb8), ".png");
    truncated.resize(truncated.size() / 2);
    // The first half of a PNG still has a valid signature and header, so the failure has to come
    // from decoding the pixels. Only the failure is checked, not its text.
    EXPECT_FALSE(image_open(test::write_bytes(dir, "truncated.png", truncated)));
}

TEST_F(ImageOpsOpen, ReadFailuresCarryTheSystemText) {
    TempDir dir;
    auto missing = image_open(dir.path() / "missing.jpg");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("No such file or directory"), std::string::npos);
    // On Linux a directory can be opened for reading, and it is the read that fails with this
    // text.
    auto folder = image_open(dir.path());
    ASSERT_FALSE(folder);
    EXPECT_NE(folder.error().message().find("Is a directory"), std::string::npos);
}

TEST_F(ImageOpsOpen, RawExtensionGoesToTheRawDecoderOnly) {
    TempDir dir;
    const auto jpeg = test::encode(test::gradient(16, 16, PixelLayout::Rgb8), ".jpg");
    // The bytes are a valid JPEG, so success here would mean that a file with a raw extension had
    // fallen back to the ordinary decoders. The same bytes open under .tif below.
    auto raw = image_open(test::write_bytes(dir, "photo.CR2", jpeg));
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error().message(), "Error { code: -2 }");
    EXPECT_TRUE(image_open(test::write_bytes(dir, "photo.tif", jpeg)));
}

TEST_F(ImageOpsOpen, BufferFallsBackToTheRawDecoder) {
    const Image source = test::quadrants(16, 8);
    const auto jpeg = test::encode(source, ".jpg", 6);
    TempDir dir;
    auto from_buffer = image_open_buff(jpeg);
    auto from_file = image_open(test::write_bytes(dir, "a.jpg", jpeg));
    ASSERT_TRUE(from_buffer);
    ASSERT_TRUE(from_file);
    // The stored picture is 32 x 16, so a width of 16 shows that the buffer path applies
    // orientation 6 too.
    EXPECT_EQ(from_buffer->width, 16u);
    EXPECT_EQ(from_buffer->data, from_file->data);

    // Empty input, bytes without a known signature and a recognised but unsupported format all end
    // at the raw decoder, whose error is the one reported.
    for (const auto& bytes : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>(100, 0x42),
                              test::encode(source, ".avif")}) {
        auto failed = image_open_buff(bytes);
        ASSERT_FALSE(failed);
        // Searching backwards from position 0 can only match at the start, so this tests the
        // prefix of the message.
        EXPECT_EQ(failed.error().message().rfind("Error { code: ", 0), 0u) << failed.error().message();
    }
    auto junk = image_open_buff(std::vector<std::uint8_t>(100, 0x42));
    EXPECT_EQ(junk.error().message(), "Error { code: -2 }");
}

// Thumbnails are made on every core at once, each resize freeing its compiled kernels as it
// ends; libvips' run-time vector code shared an allocator that crashed under that.
TEST_F(ImageOpsOpen, PicturesAreFittedOnManyThreadsAtOnce) {
    TempDir dir;
    std::vector<std::filesystem::path> files;
    for (const auto& [w, h] : {std::pair{180U, 120U}, {240U, 200U}, {320U, 240U}, {400U, 300U}, {150U, 330U}}) {
        files.push_back(test::write_bytes(dir, std::to_string(w) + "x" + std::to_string(h) + ".jpg",
                                          test::encode(test::gradient(w, h, PixelLayout::Rgb8), ".jpg")));
    }
    // The threads only count failures in an atomic, and the one expectation runs after all of them
    // have joined.
    std::atomic<int> misfits{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 12; ++t) {
        threads.emplace_back([&, t] {
            for (unsigned i = 0; i < 300; ++i) {
                // Boxes run from 20 to 79: thread 1 at step 2 gets 20 + (53 + 74) % 60 = 27.
                // Threads therefore ask for different sizes at the same time.
                const std::uint32_t box = 20 + (t * 53 + i * 37) % 60;
                auto fitted = open_fit(files[(t + i) % files.size()], box);
                // The longest side of the smallest source is 180, so each picture must shrink
                // until its longer side equals the box. An error and an empty result both count as
                // misfits.
                if (!fitted || !*fitted || std::max((*fitted)->width, (*fitted)->height) != box) ++misfits;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(misfits.load(), 0);
}

// What libvips' own loader gives for JPEG bytes (CMYK turned to sRGB, as decoding does), or none
// when it refuses them: plain JPEGs no longer go through it, and must decode as it decodes them.
std::optional<Image> libvips_decode(const std::vector<std::uint8_t>& bytes) {
    try {
        // Failing on errors matters for the damaged files: by default libvips fills in what it
        // could not decode and still returns a picture, and there would be no refusal to compare
        // with.
        vips::VImage image = vips::VImage::new_from_buffer(
            bytes.data(), bytes.size(), "",
            vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_ERROR));
        if (image.interpretation() == VIPS_INTERPRETATION_CMYK) image = image.colourspace(VIPS_INTERPRETATION_sRGB);
        // One thread: with several, libvips can lose a loader error and give a half-grey picture.
        image.set(VIPS_META_CONCURRENCY, 1);
        std::size_t size = 0;
        // libvips works lazily, so the pixels are decoded here and a damaged scan throws at this
        // point, not at the load. The buffer belongs to the caller and is released with g_free
        // once copied.
        void* data = image.write_to_memory(&size);
        Image out{static_cast<std::uint32_t>(image.width()), static_cast<std::uint32_t>(image.height()),
                  image.bands() == 1 ? PixelLayout::L8 : PixelLayout::Rgb8,
                  std::vector<std::uint8_t>(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size)};
        g_free(data);
        return out;
    } catch (const vips::VError&) {
        vips_error_clear();
        return std::nullopt;
    }
}

// A picture with a photo's fine detail (a gradient under pseudo-random noise), so that the
// entropy-coded data is as dense as a camera's.
Image noisy(std::uint32_t width, std::uint32_t height, PixelLayout layout) {
    Image image = test::gradient(width, height, layout);
    std::uint32_t state = 12345;
    for (auto& sample : image.data) {
        state = state * 1664525u + 1013904223u;
        // The shift keeps the top five bits, so 0 to 31 is added; the low bits of such a generator
        // repeat quickly. The sum wraps at 256: 250 + 10 gives 4.
        sample = static_cast<std::uint8_t>(sample + (state >> 27));
    }
    return image;
}

std::vector<std::uint8_t> cmyk_jpeg(const Image& rgb) {
    // libvips reads these pixels in place without copying them, so rgb must stay alive until
    // write_to_buffer has run the pipeline.
    vips::VImage image = vips::VImage::new_from_memory(const_cast<std::uint8_t*>(rgb.data.data()), rgb.data.size(),
                                                       static_cast<int>(rgb.width), static_cast<int>(rgb.height), 3,
                                                       VIPS_FORMAT_UCHAR);
    // Inverting RGB gives the cyan, magenta and yellow inks, and a black band of 0 is added: red
    // 255, 0, 0 becomes 0, 255, 255, 0. The arithmetic widens the samples, so they are cast back
    // to bytes.
    image = (255 - image).bandjoin(0).cast(VIPS_FORMAT_UCHAR).copy(
        vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK));
    void* buffer = nullptr;
    std::size_t size = 0;
    image.write_to_buffer(".jpg", &buffer, &size, vips::VImage::option()->set("Q", 90));
    std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + size);
    g_free(buffer);
    return out;
}

// The offset just past the first marker `code` (0xFF, code), or the size when there is none.
std::size_t after_marker(const std::vector<std::uint8_t>& bytes, std::uint8_t code) {
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
        if (bytes[i] == 0xFF && bytes[i + 1] == code) return i + 2;
    }
    return bytes.size();
}

// Every kind of JPEG, whole or damaged, decodes to the samples libvips' loader gives, or fails
// where it fails; the analysis' one pass over the rows hashes those same samples.
TEST_F(ImageOpsOpen, JpegsDecodeAsLibvipsLoadsThem) {
    const Image rgb = noisy(301, 203, PixelLayout::Rgb8);
    struct Case {
        std::string name;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Case> cases = {
        {"chroma halved both ways", test::encode(rgb, ".jpg[Q=85]")},
        {"no chroma subsampling", test::encode(rgb, ".jpg[Q=95]")},
        {"progressive", test::encode(rgb, ".jpg[Q=85,interlace]")},
        {"restart markers", test::encode(rgb, ".jpg[Q=85,restart_interval=2]")},
        {"optimised Huffman tables", test::encode(rgb, ".jpg[Q=85,optimize_coding]")},
        {"embedded colour profile", test::encode(rgb, ".jpg[Q=85,profile=srgb]")},
        {"grey", test::encode(noisy(301, 203, PixelLayout::L8), ".jpg[Q=85]")},
        {"one pixel", test::encode(noisy(1, 1, PixelLayout::Rgb8), ".jpg[Q=85]")},
        {"CMYK", cmyk_jpeg(rgb)},
    };
    // This is a copy, because cases grows below and a reference into it could be left dangling.
    const auto whole = cases[0].bytes;
    const std::size_t scan = after_marker(whole, 0xDA);
    // The damages write at fixed offsets up to scan + 301, which must lie inside the file. It also
    // stops the test when no scan marker was found, since scan is then the whole size.
    ASSERT_LT(scan + 1000, whole.size());
    // Each entry changes its own copy of the first case in place. The offsets into the scan are
    // fixed, so the damage is the same in every run.
    const std::vector<std::pair<const char*, std::function<void(std::vector<std::uint8_t>&)>>> damages = {
        {"cut inside the header", [](auto& b) { b.resize(40); }},
        {"cut inside the scan", [](auto& b) { b.resize(b.size() * 2 / 3); }},
        {"end marker cut off", [](auto& b) { b.erase(b.end() - 2, b.end()); }},
        {"noise inside the scan", [scan](auto& b) {
             for (std::size_t i = scan + 200; i < b.size() - 2; i += 997) b[i] ^= 0x5A;
         }},
        {"a restart marker where none belongs", [scan](auto& b) {
             b[scan + 300] = 0xFF;
             b[scan + 301] = 0xD3;
         }},
        {"bytes before every marker", [scan](auto& b) {
             std::vector<std::uint8_t> out(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(scan - 2));
             out.insert(out.end(), {0x00, 0x00});
             out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(scan - 2), b.end());
             b = std::move(out);
         }},
    };
    // libvips gives up at the hundredth warning: a stray byte before each of 1,200 restart markers.
    const auto before_restarts = [](const std::vector<std::uint8_t>& b) {
        std::vector<std::uint8_t> out;
        const std::size_t start = after_marker(b, 0xDA);
        for (std::size_t i = 0; i < b.size(); ++i) {
            // Inside the scan a data byte of 0xFF is followed by 0x00, so 0xFF with 0xD0 to 0xD7
            // can only be a restart marker. The header before start is copied unchanged.
            if (i > start && i + 1 < b.size() && b[i] == 0xFF && b[i + 1] >= 0xD0 && b[i + 1] <= 0xD7) out.push_back(0);
            out.push_back(b[i]);
        }
        return out;
    };
    cases.push_back({"a warning at every restart marker",
                     before_restarts(test::encode(noisy(640, 480, PixelLayout::Rgb8), ".jpg[Q=85,restart_interval=1]"))});
    for (const auto& [damage, apply] : damages) {
        auto bytes = whole;
        apply(bytes);
        cases.push_back({damage, std::move(bytes)});
    }
    for (const char* name : {"11-tests.jpg", "32-lens_data.jpeg", "landscape_6.jpg", "canon_hdr_NO_small.jpg"}) {
        cases.push_back({name, test::read_bytes(std::filesystem::path(TESVANI_TEST_FIXTURES) / "camera-files" / name)});
    }
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty input would be refused by both decoders and pass as agreement, so a fixture
        // that could not be read must stop the test here.
        ASSERT_FALSE(c.bytes.empty());
        const auto expected = libvips_decode(c.bytes);
        auto decoded = decode(c.bytes);
        auto scanned = open_hashed_fit(test::write_bytes(dir, "photo.jpg", c.bytes), 64);
        // Being refused by both sides is agreement as well; the decoder's own error is printed
        // only when it alone fails.
        ASSERT_EQ(decoded.has_value(), expected.has_value()) << (decoded ? "" : decoded.error().describe());
        ASSERT_EQ(scanned.has_value(), expected.has_value()) << (scanned ? "" : scanned.error().describe());
        if (!expected) continue;
        EXPECT_EQ(decoded->width, expected->width);
        EXPECT_EQ(decoded->height, expected->height);
        EXPECT_EQ(decoded->layout, expected->layout);
        EXPECT_TRUE(decoded->data == expected->data);
        const vips::VImage header = vips::VImage::new_from_buffer(c.bytes.data(), c.bytes.size(), "");
        // decode gives the samples as stored, while the one pass hashes the picture already
        // turned. The reference is therefore turned before hashing, and a file without the tag
        // counts as orientation 1.
        const int orientation = header.get_typeof("orientation") != 0 ? header.get_int("orientation") : 1;
        EXPECT_EQ(scanned->hash, image_hash(orientation > 1 ? apply_orientation(*expected, orientation) : *expected));
    }
}

TEST(ImageOpsDecode, GuessesFormatsBySignature) {
    const auto bytes = [](std::string_view text) {
        return std::vector<std::uint8_t>(text.begin(), text.end());
    };
    struct Case {
        std::string_view head;
        ImageFormat format;
    };
    // Signatures with zero bytes need an explicit length, as a plain literal would end at the
    // first zero. The AVIF literal is split because the f of ftyp is a hex digit and would be read
    // as part of the escape before it.
    const Case cases[] = {
        {"\x89PNG\r\n\x1a\n....", ImageFormat::Png},  {"\xff\xd8\xff\xe0", ImageFormat::Jpeg},
        {"GIF87a", ImageFormat::Gif},                  {"GIF89a", ImageFormat::Gif},
        {std::string_view("RIFF\0\0\0\0WEBP", 12), ImageFormat::WebP},       {std::string_view("II*\0", 4), ImageFormat::Tiff},
        {std::string_view("MM\0*", 4), ImageFormat::Tiff}, {"DDS ", ImageFormat::Dds},
        {"BM..", ImageFormat::Bmp},                     {std::string_view("\0\0\1\0", 4), ImageFormat::Ico},
        {"#?RADIANCE", ImageFormat::Hdr},              {std::string_view("\0\0\0\x1c" "ftypavif", 12), ImageFormat::Avif},
        {"v/1\x01", ImageFormat::OpenExr},             {"qoif", ImageFormat::Qoi},
        {"P6 1 1 255", ImageFormat::Pnm},              {"farbfeld", ImageFormat::Farbfeld},
        {"hello", ImageFormat::Unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.head));
        EXPECT_EQ(guess_format(bytes(c.head)), c.format);
    }
}

TEST(ImageOpsDecode, FarbfeldIsDecodedAsSixteenBitRgba) {
    std::vector<std::uint8_t> bytes = {'f', 'a', 'r', 'b', 'f', 'e', 'l', 'd', 0, 0, 0, 1, 0, 0, 0, 1,
                                       0x12, 0x34, 0, 0, 0xff, 0xff, 0x80, 0x00};
    auto image = decode(bytes);
    ASSERT_TRUE(image) << image.error().describe();
    EXPECT_EQ(image->layout, PixelLayout::Rgba16);
    // The file stores each sample with its high byte first and the decoded buffer holds the low
    // byte first: 0x12, 0x34 becomes 0x34, 0x12.
    EXPECT_EQ(image->data, (std::vector<std::uint8_t>{0x34, 0x12, 0, 0, 0xff, 0xff, 0x00, 0x80}));
    // One pixel needs eight sample bytes; with seven left the decoder must fail and not return a
    // partial picture.
    bytes.pop_back();
    EXPECT_FALSE(decode(bytes));
}

}  // namespace
}  // namespace tesvani::image_ops
