// Each case runs first in a process of its own (see tests/CMakeLists.txt): the image library is
// not set up by anyone before the call, as in a tool that opens a picture straight away.
#include "image_ops/open.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tesvani::image_ops {
namespace {

// A 3 x 2 red PNG, written by hand so that no image library is touched before the call.
const std::vector<std::uint8_t> RED_PNG = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
    0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x02, 0x08, 0x02, 0x00, 0x00, 0x00, 0x12, 0x16, 0xf1, 0x4d, 0x00,
    0x00, 0x00, 0x10, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x38, 0x21, 0x27, 0x07, 0x41, 0x0c, 0x70,
    0x16, 0x00, 0x41, 0x00, 0x06, 0x19, 0x3c, 0x45, 0x41, 0x96, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e,
    0x44, 0xae, 0x42, 0x60, 0x82};

std::filesystem::path red_file(const test::TempDir& dir) {
    const auto path = dir / "red.png";
    test::write_file(path, std::string(RED_PNG.begin(), RED_PNG.end()));
    return path;
}

TEST(ImageOpsInit, OpeningAFileFirstSetsUpTheLibrary) {
    test::TempDir dir;
    auto image = image_open(red_file(dir));
    ASSERT_TRUE(image) << image.error().describe();
    EXPECT_EQ(image->width, 3u);
    EXPECT_EQ(image->height, 2u);
}

TEST(ImageOpsInit, FittingAFileFirstSetsUpTheLibrary) {
    test::TempDir dir;
    auto fit = open_hashed_fit(red_file(dir), 2);
    ASSERT_TRUE(fit) << fit.error().describe();
    EXPECT_EQ(fit->fitted.width, 2u);
}

}  // namespace
}  // namespace tesvani::image_ops
