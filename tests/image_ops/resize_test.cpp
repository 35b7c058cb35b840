/*
 * Checks how a resize target is worked out and how a picture is brought to it. The first test
 * calls get_size with plain numbers and no pixels; the later ones run resize_image_opts on
 * pictures built in memory and compare size, layout and bytes. Most of those check that a result
 * came back before reading it, while the last expects an error instead.
 */
#include "image_ops/resize.h"

#include "support/image_fixtures.h"

#include <gtest/gtest.h>

namespace tesvani::image_ops {
namespace {

// An expected TargetSize holds width, height, then a horizontal and a vertical offset. The
// overflow modes put the whole excess there: 1000 by 2000 at width 500 becomes 500 by 1000, and
// 1000 - 600 gives 400. Fit and Contain put half of the unused box there: 640 by 320 in a 640 box
// gives 160.
TEST(ImageOpsResize, GetSizeFollowsEachMode) {
    struct Case {
        const char* name;
        ResizeMode mode;
        std::uint32_t w, h, box_w, box_h;
        bool no_enlarge;
        TargetSize expected;
    };
    // Fit takes the smaller of the two ratios and Fill the larger: for 1000 by 500 in a 640 box,
    // 0.64 gives 640 by 320 and 1.28 gives 1280 by 640. Clamp limits each side by itself. Contain
    // grows 100 by 50 even with no_enlarge set.
    const Case cases[] = {
        {"keep", ResizeMode::KeepSize, 4000, 3000, 10, 10, false, {4000, 3000, 0, 0}},
        {"fixed width", ResizeMode::FixedWidth, 4000, 3000, 1000, 0, false, {1000, 750, 0, 0}},
        {"fixed width no enlarge", ResizeMode::FixedWidth, 4000, 3000, 8000, 0, true, {4000, 3000, 0, 0}},
        {"fixed height", ResizeMode::FixedHeight, 4000, 3000, 0, 300, false, {400, 300, 0, 0}},
        {"exact", ResizeMode::Exact, 100, 100, 200, 50, true, {200, 50, 0, 0}},
        {"exact larger both ways", ResizeMode::Stretch, 100, 100, 200, 150, true, {100, 100, 0, 0}},
        {"width overflow", ResizeMode::FixedWidthOverflow, 1000, 2000, 500, 600, false, {500, 1000, 0, 400}},
        {"height overflow", ResizeMode::FixedHeightOverflow, 2000, 1000, 600, 500, false, {1000, 500, 400, 0}},
        {"clamp", ResizeMode::Clamp, 1000, 200, 500, 600, false, {500, 200, 0, 0}},
        {"fit", ResizeMode::Fit, 1000, 500, 640, 640, false, {640, 320, 0, 160}},
        {"contain enlarges", ResizeMode::Contain, 100, 50, 144, 144, true, {144, 72, 0, 36}},
        {"fit equal ratios", ResizeMode::Fit, 300, 200, 150, 100, false, {150, 100, 0, 0}},
        {"fill", ResizeMode::Fill, 1000, 500, 640, 640, false, {1280, 640, 0, 0}},
        {"cover tall", ResizeMode::Cover, 500, 1000, 640, 640, false, {640, 1280, 0, 0}},
        {"percent", ResizeMode::Percent, 333, 200, 250, 0, false, {167, 100, 0, 0}},
        {"percent 100", ResizeMode::Percent, 333, 200, 100, 0, false, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(get_size(c.mode, c.w, c.h, c.box_w, c.box_h, c.no_enlarge), c.expected);
    }
}

TEST(ImageOpsResize, ResizesToTheTargetInEightBitLayouts) {
    struct Case {
        const char* name;
        PixelLayout layout;
        std::uint32_t box_w, box_h;
        ResizeMode mode;
        std::uint8_t filter;
        std::uint32_t width, height;
        PixelLayout result;
    };
    // Resampled pictures end as Rgba8 or Rgb8. The two L16 rows keep their layout because the size
    // does not change: one box equals the source, and in the other no_enlarge holds the width of
    // 400 back to 100.
    const Case cases[] = {
        {"rgba keeps alpha", PixelLayout::Rgba8, 50, 50, ResizeMode::Fit, 1, 50, 25, PixelLayout::Rgba8},
        {"grey alpha loses it", PixelLayout::La8, 50, 50, ResizeMode::Fit, 0, 50, 25, PixelLayout::Rgb8},
        {"16-bit becomes rgb8", PixelLayout::Rgb16, 300, 300, ResizeMode::Fill, 2, 600, 300, PixelLayout::Rgb8},
        {"float becomes rgb8", PixelLayout::Rgb32F, 20, 0, ResizeMode::FixedWidth, 2, 20, 10, PixelLayout::Rgb8},
        {"zero target", PixelLayout::Rgb8, 100, 0, ResizeMode::Percent, 1, 0, 0, PixelLayout::Rgb8},
        {"same size keeps layout", PixelLayout::L16, 100, 50, ResizeMode::Percent, 1, 100, 50, PixelLayout::L16},
        {"no-op target keeps layout", PixelLayout::L16, 400, 0, ResizeMode::FixedWidth, 1, 100, 50,
         PixelLayout::L16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Image source = test::gradient(100, 50, c.layout);
        // The flag is picked by the row's name, so renaming that row changes what it tests.
        const bool no_enlarge = std::string(c.name) == "no-op target keeps layout";
        auto out = resize_image_opts(source, c.box_w, c.box_h, c.mode, c.filter, no_enlarge);
        ASSERT_TRUE(out) << out.error().describe();
        EXPECT_EQ(out->width, c.width);
        EXPECT_EQ(out->height, c.height);
        EXPECT_EQ(out->layout, c.result);
        EXPECT_EQ(out->data.size(), std::size_t{c.width} * c.height * out->pixel_bytes());
    }
}

TEST(ImageOpsResize, ResamplingKeepsFlatColourAndTransparency) {
    Image flat;
    flat.width = 40;
    flat.height = 30;
    flat.layout = PixelLayout::Rgba8;
    for (std::uint32_t i = 0; i < 40 * 30; ++i) {
        // The left half is transparent with a stored colour that must not bleed into the right.
        const bool left = i % 40 < 20;
        flat.data.insert(flat.data.end(), {static_cast<std::uint8_t>(left ? 255 : 10), 200, 30,
                                           static_cast<std::uint8_t>(left ? 0 : 255)});
    }
    for (std::uint8_t filter : {0, 1, 2}) {
        SCOPED_TRACE(int(filter));
        auto out = resize_image_opts(flat, 17, 13, ResizeMode::Exact, filter, false);
        ASSERT_TRUE(out);
        // Row 6 is the middle of 13 and column 16 the last of 17, so the pixel starts at byte (6 *
        // 17 + 16) * 4 = 472, well inside the opaque half.
        const std::uint8_t* right = out->data.data() + (6 * 17 + 16) * 4;
        EXPECT_EQ(right[0], 10);
        EXPECT_EQ(right[1], 200);
        EXPECT_EQ(right[3], 255);
        EXPECT_EQ(out->data[(6 * 17 + 0) * 4 + 3], 0);
    }
}

// Resizing grey directly must give the same bytes as expanding it to Rgb8 first, so a separate
// path for grey has to round in the same way.
TEST(ImageOpsResize, GreyPicturesResizeAsTheirColourSpread) {
    for (const PixelLayout layout : {PixelLayout::L8, PixelLayout::La8}) {
        Image grey;
        grey.width = 97;
        grey.height = 61;
        grey.layout = layout;
        for (std::uint32_t i = 0; i < grey.width * grey.height; ++i) {
            grey.data.push_back(static_cast<std::uint8_t>((i * 37u) ^ (i / 97u * 11u)));
            if (layout == PixelLayout::La8) grey.data.push_back(static_cast<std::uint8_t>(i % 7 * 40));
        }
        const Image spread = to_rgb8(grey);
        for (std::uint8_t filter : {0, 1, 2}) {
            SCOPED_TRACE(::testing::Message() << int(layout) << " filter " << int(filter));
            auto from_grey = resize_image_opts(grey, 40, 40, ResizeMode::Fit, filter, false);
            auto from_colour = resize_image_opts(spread, 40, 40, ResizeMode::Fit, filter, false);
            ASSERT_TRUE(from_grey && from_colour);
            EXPECT_EQ(from_grey->layout, PixelLayout::Rgb8);
            EXPECT_EQ(from_grey->width, from_colour->width);
            EXPECT_EQ(from_grey->data, from_colour->data);
        }
    }
}

// Width 4000000 asks for a height of 4000000000, which still fits in 32 bits. The pixels would
// need about 48 petabytes, and that failure must be returned, not thrown.
TEST(ImageOpsResize, UnallocatableTargetIsAnError) {
    const Image tall = test::gradient(1, 1000, PixelLayout::Rgb8);
    auto out = resize_image_opts(tall, 4000000, 0, ResizeMode::FixedWidth, 1, false);
    EXPECT_FALSE(out);
}

}  // namespace
}  // namespace tesvani::image_ops
