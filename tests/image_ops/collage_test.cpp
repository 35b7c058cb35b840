/*
 * Checks the function that collage_opener hands to the grid composer: it is first called directly
 * on two files and a missing path, then passed to the composer with the same files.
 */
#include "image_ops/collage.h"

#include "support/image_fixtures.h"

#include <gtest/gtest.h>
#include <image_merge/layout/layout.h>

namespace tesvani::image_ops {
namespace {

TEST(ImageOpsCollage, OpensFilesForTheComposer) {
    test::init_images();
    test::TempDir dir;
    const auto png = test::write_bytes(dir, "a.png", test::encode(test::gradient(40, 30, PixelLayout::Rgba8), ".png"));
    // Stored 30 wide and 40 high, yet expected back 40 wide: the 6 must reach the file as an
    // orientation that swaps the sides, and the opener must apply it.
    const auto jpg = test::write_bytes(dir, "b.jpg", test::encode(test::gradient(30, 40, PixelLayout::Rgb8), ".jpg", 6));
    const auto opener = collage_opener();
    auto rgba = opener(png.string());
    ASSERT_TRUE(rgba);
    EXPECT_EQ(rgba->channels, 4u);
    auto turned = opener(jpg.string());
    ASSERT_TRUE(turned);
    EXPECT_EQ(turned->channels, 3u);
    EXPECT_EQ(turned->width, 40u);
    auto missing = opener((dir.path() / "missing.png").string());
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("No such file"), std::string::npos);

    image_merge::layout::GridConfig config;
    config.images = {png.string(), jpg.string(), png.string()};
    config.columns = 2;
    auto collage = image_merge::layout::grid(config, opener);
    ASSERT_TRUE(collage);
    // Mixing a three-channel picture with four-channel ones must yield four channels.
    EXPECT_EQ(collage->channels, 4u);
    // Every picture is 40 x 30 once upright: two cells side by side, two rows.
    EXPECT_EQ(collage->width, 80u);
    // Three pictures in two columns need two rows, the last one half filled: 2 x 30 = 60.
    EXPECT_EQ(collage->height, 60u);
}

}  // namespace
}  // namespace tesvani::image_ops
