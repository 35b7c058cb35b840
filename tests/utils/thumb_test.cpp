#include "utils/thumb.h"

#include "image_ops/decode.h"
#include "image_ops/fmt/to_buff.h"
#include "image_ops/image.h"
#include "image_ops/init.h"

#include "support/image_fixtures.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tesvani::utils::thumb {
namespace {
namespace stdfs = std::filesystem;

image_ops::Image gradient(std::uint32_t width, std::uint32_t height) {
    image_ops::Image image;
    image.width = width;
    image.height = height;
    image.layout = image_ops::PixelLayout::Rgb8;
    image.data.resize(std::size_t{width} * height * 3);
    for (std::size_t i = 0; i < image.data.size(); ++i) image.data[i] = static_cast<std::uint8_t>(i * 7);
    return image;
}

std::vector<std::uint8_t> jpeg(std::uint32_t width, std::uint32_t height) {
    return image_ops::fmt::to_buff(1, gradient(width, height), 90).value();
}

std::pair<std::uint32_t, std::uint32_t> size_of(const std::vector<std::uint8_t>& bytes) {
    auto image = image_ops::decode(bytes);
    if (!image) return {0, 0};
    return {image->width, image->height};
}

std::vector<std::uint8_t> bytes_of(const stdfs::path& path) {
    const auto text = test::read_file(path);
    return {text.begin(), text.end()};
}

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
    EXPECT_EQ(size_of(*first), (std::pair<std::uint32_t, std::uint32_t>{144, 72}));
    const auto hash = stdfs::directory_iterator(thumbs())->path().filename().string().substr(0, 16);
    EXPECT_EQ(test::read_file(thumbs() / (hash + ".webp.ext")).size(), first->size());

    // Another size never gets the default entry; each size has its own.
    auto small = thumbnail(source, 64);
    ASSERT_TRUE(small);
    EXPECT_EQ(size_of(*small), (std::pair<std::uint32_t, std::uint32_t>{64, 32}));
    EXPECT_TRUE(stdfs::exists(thumbs() / (hash + "-64.webp.ext")));
    // Cached bytes come back unchanged, even if the entry no longer matches a fresh encoding.
    test::write_file(thumbs() / (hash + ".webp.ext"), "cached");
    auto again = thumbnail(source, 144);
    ASSERT_TRUE(again);
    EXPECT_EQ(std::string(again->begin(), again->end()), "cached");

    // Pictures smaller than the box grow to touch it.
    auto grown = thumbnail(work_.write("small.jpg", jpeg(100, 50)), std::nullopt);
    ASSERT_TRUE(grown);
    EXPECT_EQ(size_of(*grown), (std::pair<std::uint32_t, std::uint32_t>{144, 72}));
}

TEST_F(UtilsThumb, FollowsTheExifOrientation) {
    // Stored 300 x 150; orientations 5 to 8 turn it upright as 150 x 300.
    for (int orientation : {1, 6, 8}) {
        SCOPED_TRACE(orientation);
        const auto source = work_.write("o" + std::to_string(orientation) + ".jpg",
                                        test::encode(gradient(300, 150), ".jpg", orientation));
        auto thumb = thumbnail(source, std::nullopt);
        ASSERT_TRUE(thumb) << thumb.error().describe();
        const auto expected = orientation == 1 ? std::pair<std::uint32_t, std::uint32_t>{144, 72}
                                               : std::pair<std::uint32_t, std::uint32_t>{72, 144};
        EXPECT_EQ(size_of(*thumb), expected);
    }
}

TEST_F(UtilsThumb, SizeIsBoundedBeforeAnyWork) {
    const auto source = work_.write("a.jpg", jpeg(40, 40));
    for (std::uint32_t size : {0u, 4097u, 4'000'000'000u}) {
        SCOPED_TRACE(size);
        auto r = thumbnail(source, size);
        ASSERT_TRUE(r.has_error());
        EXPECT_TRUE(r.error().message().starts_with("400|"));
        EXPECT_TRUE(empty(size).has_error());
    }
    EXPECT_FALSE(stdfs::exists(thumbs()));
    EXPECT_TRUE(thumbnail(source, 4096));
}

TEST_F(UtilsThumb, ProvidedPictureAndStoredEntries) {
    const auto source = work_.write("a.jpg", jpeg(60, 30));
    ASSERT_TRUE(thumbnail(source, std::nullopt));
    const auto entry = stdfs::directory_iterator(thumbs())->path();
    const auto hash = entry.filename().string().substr(0, 16);
    stdfs::remove(entry);
    test::write_file(thumbs() / (hash + ".image.bin"), "provided");
    auto provided = thumbnail(source, std::nullopt);
    ASSERT_TRUE(provided);
    EXPECT_EQ(std::string(provided->begin(), provided->end()), "provided");
    EXPECT_FALSE(stdfs::exists(entry));

    // thumbnail_image leaves an existing entry alone and fills a missing one.
    test::write_file(entry, "kept");
    ASSERT_TRUE(thumbnail_image(source, std::nullopt, gradient(10, 10)));
    EXPECT_EQ(test::read_file(entry), "kept");
    ASSERT_TRUE(thumbnail_image(source, 32, gradient(64, 16)));
    EXPECT_EQ(size_of(bytes_of(thumbs() / (hash + "-32.webp.ext"))),
              (std::pair<std::uint32_t, std::uint32_t>{32, 8}));
    EXPECT_TRUE(thumbnail(work_ / "missing.jpg", std::nullopt).has_error());
}

TEST_F(UtilsThumb, RawPicturesAndPlaceholder) {
    const auto bytes = jpeg(20, 10);
    const auto jpg = work_.write("a.JPG", bytes);
    auto same = image_raw(jpg);
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, bytes);
    for (const char* name : {"a.bmp", "noext"}) {
        SCOPED_TRACE(name);
        auto r = image_raw(work_.write(name, bytes));
        ASSERT_TRUE(r.has_error());
        EXPECT_EQ(r.error().message(), "不支持的图片格式");
    }
    EXPECT_TRUE(image_raw(work_.write("broken.NEF", {1, 2, 3})).has_error());
    // Without an extension a picture is still decoded by its content.
    EXPECT_TRUE(thumbnail(work_.write("noext2", bytes), std::nullopt));

    for (std::optional<std::uint32_t> size : {std::optional<std::uint32_t>(), std::optional<std::uint32_t>(1)}) {
        auto png = empty(size);
        ASSERT_TRUE(png);
        auto image = image_ops::decode(*png);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->width, size.value_or(144));
        EXPECT_EQ(image->height, size.value_or(144));
        const auto rgba = image_ops::to_rgba8(*image);
        EXPECT_TRUE(std::all_of(rgba.data.begin(), rgba.data.end(), [](std::uint8_t b) { return b == 0; }));
    }
}

}  // namespace
}  // namespace tesvani::utils::thumb
