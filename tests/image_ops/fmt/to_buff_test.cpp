/*
 * Checks the encoders behind to_buff, which picks an output format by number, and some of them
 * called directly. Most tests encode a generated gradient, then either decode the bytes and
 * compare pixels or compare two encodings byte for byte, which relies on the encoders giving the
 * same output for the same input. The rest look at header bytes, size limits and error messages.
 */
#include "image_ops/fmt/to_buff.h"

#include "image_ops/decode.h"
#include "image_ops/fmt/baseline_jpeg.h"
#include "image_ops/fmt/encoders.h"
#include "image_ops/fmt/webp.h"
#include "support/image_fixtures.h"

#include <gtest/gtest.h>
#include <vips/vips8>

#include <algorithm>
#include <cstdlib>

namespace tesvani::image_ops::fmt {
namespace {

// The suite set-up runs once, before the first of these tests, so the image library is ready for
// them all.
class ImageOpsFmt : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::init_images(); }
};

TEST_F(ImageOpsFmt, EachFormatNumberProducesItsEncoding) {
    const Image rgba = test::gradient(40, 30, PixelLayout::Rgba8);
    struct Case {
        std::uint8_t format;
        ImageFormat decoded_as;
    };
    // Several numbers lead to JPEG: 1 and 2, but also 14 and 200, so a number without an encoder
    // of its own gives a JPEG instead of an error.
    const Case cases[] = {{0, ImageFormat::Png},  {1, ImageFormat::Jpeg}, {2, ImageFormat::Jpeg},
                          {3, ImageFormat::WebP}, {9, ImageFormat::Ico},  {13, ImageFormat::Avif},
                          {14, ImageFormat::Jpeg}, {200, ImageFormat::Jpeg}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.format));
        auto bytes = to_buff(c.format, rgba, 0);
        ASSERT_TRUE(bytes) << bytes.error().describe();
        EXPECT_EQ(guess_format(*bytes), c.decoded_as);
    }
}

TEST_F(ImageOpsFmt, PngRoundTripsLosslessly) {
    for (PixelLayout layout : {PixelLayout::Rgba8, PixelLayout::Rgb8, PixelLayout::Rgb16, PixelLayout::L8}) {
        const Image source = test::gradient(33, 17, layout);
        auto bytes = to_buff(0, source, 0);
        ASSERT_TRUE(bytes) << bytes.error().describe();
        auto back = decode(*bytes);
        ASSERT_TRUE(back);
        // Both sides are brought to RGBA because the decoded layout may differ from the source's.
        // For Rgb16 this compares eight bits per channel.
        EXPECT_EQ(to_rgba8(*back).data, to_rgba8(source).data);
    }
}

TEST_F(ImageOpsFmt, JpegQualityOutsideRangeMeansHundred) {
    const Image rgb = test::gradient(64, 64, PixelLayout::Rgb8);
    auto q0 = to_buff(1, rgb, 0);
    auto q100 = to_buff(1, rgb, 100);
    auto q101 = to_buff(1, rgb, 101);
    auto q1 = to_buff(1, rgb, 1);
    ASSERT_TRUE(q0 && q100 && q101 && q1);
    // 0 and 101 must both act as 100, while 1 is a real quality and gives a smaller file.
    EXPECT_EQ(*q0, *q100);
    EXPECT_EQ(*q101, *q100);
    EXPECT_LT(q1->size(), q100->size());
    // Alpha is dropped without compositing.
    auto from_rgba = to_buff(1, test::gradient(64, 64, PixelLayout::Rgba8), 100);
    ASSERT_TRUE(from_rgba);
    EXPECT_EQ(*from_rgba, *q100);
}

// libjpeg stops at 65500 pixels a side; the format, and the fallback encoder, go to 65535.
TEST_F(ImageOpsFmt, JpegFallsBackWhenLibjpegRefusesTheImage) {
    const Image wide = test::gradient(65535, 2, PixelLayout::Rgb8);
    auto bytes = to_buff(1, wide, 90);
    ASSERT_TRUE(bytes) << bytes.error().describe();
    ASSERT_GT(bytes->size(), 200u);
    EXPECT_EQ(guess_format(*bytes), ImageFormat::Jpeg);
    // The frame header (baseline, 8-bit) names the whole size.
    const std::vector<std::uint8_t> frame = {0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x02, 0xFF, 0xFF, 0x03};
    EXPECT_NE(std::search(bytes->begin(), bytes->end(), frame.begin(), frame.end()), bytes->end());
    // FF D9 is the end-of-image marker, so the file was finished. The size check above keeps end()
    // - 2 inside the buffer.
    EXPECT_EQ(std::vector<std::uint8_t>(bytes->end() - 2, bytes->end()), (std::vector<std::uint8_t>{0xFF, 0xD9}));
}

// The fallback's files read back in any decoder: close to the picture at a high quality, edge
// blocks included, and smaller at a low one.
TEST_F(ImageOpsFmt, FallbackJpegDecodesToThePicture) {
    for (PixelLayout layout : {PixelLayout::Rgb8, PixelLayout::Rgba8, PixelLayout::L8}) {
        SCOPED_TRACE(static_cast<int>(layout));
        // Neither side is a multiple of 8 (37 = 4 x 8 + 5, 21 = 2 x 8 + 5), so the right and
        // bottom blocks are only partly filled.
        const Image source = test::gradient(37, 21, layout);
        auto fine = baseline_jpeg::encode(source, 95);
        auto rough = baseline_jpeg::encode(source, 10);
        ASSERT_TRUE(fine && rough);
        EXPECT_LT(rough->size(), fine->size());
        auto back = decode(*fine);
        ASSERT_TRUE(back) << back.error().describe();
        ASSERT_EQ(back->width, 37u);
        ASSERT_EQ(back->height, 21u);
        const auto a = to_rgb8(source).data;
        const auto b = to_rgb8(*back).data;
        double error = 0;
        for (std::size_t i = 0; i < a.size(); ++i) error += std::abs(int(a[i]) - int(b[i]));
        // The mean gap per channel byte, out of 255. The size checks above ensure that b is as
        // long as a, which the loop relies on.
        EXPECT_LT(error / a.size(), 3.0);
    }
    // One pixel more than the 16-bit size field can hold.
    EXPECT_FALSE(baseline_jpeg::encode(test::gradient(65536, 1, PixelLayout::Rgb8), 90));
}

// An AVIF's alpha plane is encoded at its own quality, above the colour's: the picture's edges
// stay where they were at a low colour quality.
TEST_F(ImageOpsFmt, AvifAlphaHasItsOwnQuality) {
    const std::pair<int, int> rule[] = {{80, 90}, {50, 64}, {100, 100}, {1, 3}};
    for (auto [q, a] : rule) EXPECT_EQ(alpha_quality(static_cast<std::uint8_t>(q)), a) << q;
    Image picture = test::gradient(48, 32, PixelLayout::Rgba8);
    for (std::uint32_t y = 0; y < picture.height; ++y) {
        for (std::uint32_t x = 0; x < picture.width; ++x) {
            // Writes the alpha byte of each pixel. The values jump between neighbours (0, 37, 74
            // along the first row, wrapping at 256), so the quality of the alpha plane shows in
            // the encoded bytes.
            picture.data[(y * picture.width + x) * 4 + 3] = static_cast<std::uint8_t>((x * 37 + y * 91) % 256);
        }
    }
    auto chosen = to_buff(13, picture, 30);
    auto own = encode_avif(picture, 30, alpha_quality(30));
    auto plain = encode_avif(picture, 30, 30);
    ASSERT_TRUE(chosen && own && plain) << (chosen ? "" : chosen.error().describe());
    EXPECT_EQ(*chosen, *own);
    // Matching own shows that to_buff applies alpha_quality. Differing from plain shows that the
    // third argument matters at all; without this, the check above would also pass if encode_avif
    // ignored it.
    EXPECT_NE(*chosen, *plain);
    // The library's own decoder reads AVIF only through libvips.
    const vips::VImage back = vips::VImage::new_from_buffer(chosen->data(), chosen->size(), "");
    EXPECT_EQ(back.width(), 48);
    EXPECT_EQ(back.height(), 32);
    EXPECT_EQ(back.bands(), 4);
}

TEST_F(ImageOpsFmt, WebpTakesEightBitOnlyAndHundredIsLossless) {
    const Image rgb = test::gradient(32, 32, PixelLayout::Rgb8);
    auto lossless = webp::image_convert(rgb, 255);
    auto hundred = webp::image_convert(rgb, 100);
    ASSERT_TRUE(lossless && hundred);
    EXPECT_EQ(*lossless, *hundred);
    auto back = decode(*lossless);
    ASSERT_TRUE(back);
    // Compared without conversion, so the decoder must return the same RGB layout as well as the
    // same values.
    EXPECT_EQ(back->data, rgb.data);
    auto zero = webp::image_convert(rgb, 0);
    auto ten = webp::image_convert(rgb, 10);
    ASSERT_TRUE(zero && ten);
    // Qualities below 10 are not distinct down to zero: 0 must give the same file as 10.
    EXPECT_EQ(*zero, *ten);

    auto deep = to_buff(3, test::gradient(8, 8, PixelLayout::Rgb16), 90);
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message(), "Unimplemented");
    // The same 16-bit layout is accepted by the PNG, JPEG, ICO and AVIF numbers, so the refusal
    // belongs to WebP alone.
    for (std::uint8_t format : {0, 1, 9, 13}) EXPECT_TRUE(to_buff(format, test::gradient(8, 8, PixelLayout::Rgb16), 90));
}

TEST_F(ImageOpsFmt, WebpKeepsTheSizeAndTheAlphaOfThePicture) {
    struct Case {
        PixelLayout layout;
        std::uint8_t quality;
        int tolerance;
    };
    const Case cases[] = {{PixelLayout::Rgba8, 100, 0}, {PixelLayout::Rgba8, 90, 24}, {PixelLayout::Rgb8, 90, 24}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.quality) << (c.layout == PixelLayout::Rgba8 ? " rgba" : " rgb"));
        Image source = test::gradient(37, 21, c.layout);
        if (c.layout == PixelLayout::Rgba8) {
            // Half the picture transparent, half opaque: the alpha plane must come back as it went.
            for (std::size_t i = 3; i < source.data.size(); i += 4) source.data[i] = (i / 4) % 37 < 18 ? 0 : 255;
        }
        auto bytes = webp::image_convert(source, c.quality);
        ASSERT_TRUE(bytes) << bytes.error().describe();
        auto back = decode(*bytes);
        ASSERT_TRUE(back);
        ASSERT_EQ(back->width, source.width);
        ASSERT_EQ(back->height, source.height);
        const Image want = to_rgba8(source);
        const Image got = to_rgba8(*back);
        int worst_colour = 0;
        int worst_alpha = 0;
        for (std::size_t i = 0; i < want.data.size(); ++i) {
            const int gap = std::abs(int(want.data[i]) - int(got.data[i]));
            if (i % 4 == 3) {
                worst_alpha = std::max(worst_alpha, gap);
            } else if (want.data[i - i % 4 + 3] == 255) {
                worst_colour = std::max(worst_colour, gap);
            }
        }
        EXPECT_EQ(worst_alpha, 0);
        EXPECT_LE(worst_colour, c.tolerance);
    }
}

TEST_F(ImageOpsFmt, IcoFramesAreAtMost256Wide) {
    struct Case {
        std::uint32_t w, h;
        std::uint8_t width_byte, height_byte;
        const char* error;
    };
    // A width above 256 is scaled down to 256 with the height in proportion: 512 x 300 becomes 256
    // x 150, and 300 x 1000 becomes 256 x 853, which is too high. 100 x 300 is narrow enough to
    // stay unscaled, so its height of 300 is refused. A size byte of 0 stands for 256; in the
    // error rows those bytes are not read.
    const Case cases[] = {
        {512, 300, 0, 150, nullptr},
        {256, 256, 0, 0, nullptr},
        {32, 16, 32, 16, nullptr},
        {300, 1000, 0, 0, "the image height must be `1..=256`, instead height 853 was provided"},
        {100, 300, 0, 0, "the image height must be `1..=256`, instead height 300 was provided"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        auto bytes = to_buff(9, test::gradient(c.w, c.h, PixelLayout::Rgb8), 0);
        if (c.error) {
            ASSERT_FALSE(bytes);
            EXPECT_EQ(bytes.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(bytes) << bytes.error().describe();
        ASSERT_GT(bytes->size(), 22u);
        // An ICO file starts with a 6-byte header and 16 bytes per picture entry. Bytes 6 and 7
        // are the entry's width and height, and byte 18 is the low byte of the data offset, 6 + 16
        // = 22, where the frame decoded below begins.
        EXPECT_EQ((*bytes)[6], c.width_byte);
        EXPECT_EQ((*bytes)[7], c.height_byte);
        EXPECT_EQ((*bytes)[18], 22);
        auto frame = decode(std::span(*bytes).subspan(22));
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->width, std::min<std::uint32_t>(c.w, 256));
    }
    // Scaling to 256 wide would leave a height of 2 x 256 / 1000 = 0.512, less than one row, and
    // an error is expected.
    EXPECT_FALSE(to_buff(9, test::gradient(1000, 2, PixelLayout::Rgb8), 0));
}

}  // namespace
}  // namespace tesvani::image_ops::fmt
