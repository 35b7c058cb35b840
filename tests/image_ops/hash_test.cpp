#include "image_ops/hash.h"

#include "image_ops/open.h"
#include "image_ops/resize.h"
#include "support/image_fixtures.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <t1ha/t1ha.h>
#include <vips/vips.h>

namespace tesvani::image_ops {
namespace {

// The hash by its definition: the big-endian byte count, then 128 KiB pieces, each seeding the next.
std::string by_definition(const std::vector<std::uint8_t>& data) {
    std::uint8_t count[8];
    for (int i = 0; i < 8; ++i) count[i] = static_cast<std::uint8_t>(std::uint64_t{data.size()} >> (56 - 8 * i));
    std::uint64_t h = t1ha::t1ha1_le(count, 8, 42);
    for (std::size_t at = 0; at < data.size(); at += 131072) {
        h = t1ha::t1ha1_le(data.data() + at, std::min<std::size_t>(131072, data.size() - at), h);
    }
    return fmt::format("{:016X}", h);
}

TEST(ImageOpsHash, HashesTheSampleBytesInPieces) {
    Image one{1, 1, PixelLayout::Rgb8, {1, 2, 3}};
    EXPECT_EQ(image_hash(one), by_definition(one.data));
    EXPECT_EQ(image_hash(one).size(), 16u);

    Image opaque{1, 1, PixelLayout::Rgba8, {1, 2, 3, 255}};
    EXPECT_NE(image_hash(opaque), image_hash(one));

    for (std::size_t size : {131072u, 131073u, 3u * 131072u + 5u}) {
        SCOPED_TRACE(size);
        Image grey{static_cast<std::uint32_t>(size), 1, PixelLayout::L8, std::vector<std::uint8_t>(size)};
        for (std::size_t i = 0; i < size; ++i) grey.data[i] = static_cast<std::uint8_t>(i * 31);
        EXPECT_EQ(image_hash(grey), by_definition(grey.data));
    }
    // One piece differs from the same bytes hashed as two.
    std::vector<std::uint8_t> bytes(131073, 9);
    EXPECT_NE(by_definition(bytes),
              fmt::format("{:016X}", t1ha::t1ha1_le(bytes.data(), bytes.size(),
                                                    t1ha::t1ha1_le("\0\0\0\0\0\2\0\1", 8, 42))));
}

// Photos of 301 x 203 pixels (more than one 128 KiB piece, rows that straddle the pieces) in
// each layout and orientation, with the hashes libraries hold for them: stored hashes must never
// change, or every photo of an existing library would be analysed again.
struct PinnedPhoto {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string hash;
};

std::vector<PinnedPhoto> pinned_photos() {
    test::init_images();
    const Image rgb = test::gradient(301, 203, PixelLayout::Rgb8);
    Image rgba = test::gradient(301, 203, PixelLayout::Rgba8);
    for (std::size_t i = 3; i < rgba.data.size(); i += 4) rgba.data[i] = static_cast<std::uint8_t>(i / 4 % 251);
    Image grey_alpha = test::gradient(301, 203, PixelLayout::La8);
    for (std::size_t i = 1; i < grey_alpha.data.size(); i += 2) grey_alpha.data[i] = static_cast<std::uint8_t>(i % 253);
    const std::string rgb_hashes[] = {"A3602D4E57EB2299", "A3602D4E57EB2299", "5D9E7DC0913204EC",
                                      "D861A8FFDCADB8B8", "CABE4CD421225D0F", "D2DD3DB171154107",
                                      "EF150A343E8FCBFE", "4360204111E1C1C9", "91D973359E2A9557"};
    std::vector<PinnedPhoto> photos;
    photos.push_back({"jpeg, no orientation", test::encode(rgb, ".jpg"), rgb_hashes[0]});
    for (int orientation = 1; orientation <= 8; ++orientation) {
        photos.push_back({fmt::format("jpeg, orientation {}", orientation), test::encode(rgb, ".jpg", orientation),
                          rgb_hashes[orientation]});
    }
    photos.push_back({"grey jpeg", test::encode(test::gradient(301, 203, PixelLayout::L8), ".jpg"), "B9F4CC12513C38B4"});
    photos.push_back({"grey jpeg, orientation 6", test::encode(test::gradient(301, 203, PixelLayout::L8), ".jpg", 6), "75A97F9B13566CE1"});
    photos.push_back({"rgb png", test::encode(rgb, ".png"), "1D3CA72C0DE9E704"});
    photos.push_back({"png with alpha", test::encode(rgba, ".png"), "DD3FE896D2420E3B"});
    photos.push_back({"grey png with alpha", test::encode(grey_alpha, ".png"), "49D86ACFD02E7111"});
    photos.push_back({"16-bit png", test::encode(test::gradient(301, 203, PixelLayout::Rgb16), ".png"), "12ADEECDA5BF6715"});
    return photos;
}

TEST(ImageOpsHash, DecodedPhotosKeepTheirStoredHashes) {
    test::TempDir dir;
    for (const auto& photo : pinned_photos()) {
        SCOPED_TRACE(photo.name);
        const auto path = test::write_bytes(dir, "photo", photo.bytes);
        auto decoded = image_open(path);
        ASSERT_TRUE(decoded) << decoded.error().describe();
        EXPECT_EQ(image_hash(*decoded), photo.hash);
    }
}

// The analysis' one pass over the decoded rows gives the hash and the fitted picture that the
// whole decoded picture gives: smaller, the same and larger boxes.
TEST(ImageOpsHash, OnePassOverTheRowsHashesAndFitsAsTheWholePicture) {
    test::TempDir dir;
    for (const auto& photo : pinned_photos()) {
        const auto path = test::write_bytes(dir, "photo", photo.bytes);
        auto decoded = image_open(path);
        ASSERT_TRUE(decoded) << photo.name;
        for (const std::uint32_t edge : {64u, 301u, 640u}) {
            SCOPED_TRACE(fmt::format("{}, box {}", photo.name, edge));
            auto scanned = open_hashed_fit(path, edge);
            ASSERT_TRUE(scanned) << scanned.error().describe();
            EXPECT_EQ(scanned->hash, photo.hash);
            auto fitted = resize_image_opts(*decoded, edge, edge, ResizeMode::Fit, 2, true);
            ASSERT_TRUE(fitted);
            EXPECT_EQ(scanned->fitted.width, fitted->width);
            EXPECT_EQ(scanned->fitted.height, fitted->height);
            EXPECT_EQ(scanned->fitted.layout, fitted->layout);
            EXPECT_TRUE(scanned->fitted.data == fitted->data);
        }
    }
}

// A file the decoder cannot finish fails as it fails to open.
TEST(ImageOpsHash, OnePassFailsAsTheOpeningFails) {
    test::init_images();
    test::TempDir dir;
    auto jpeg = test::encode(test::gradient(301, 203, PixelLayout::Rgb8), ".jpg");
    jpeg.resize(jpeg.size() / 2);
    const auto truncated = test::write_bytes(dir, "truncated.jpg", jpeg);
    for (const auto& path : {truncated, dir.path() / "missing.jpg"}) {
        SCOPED_TRACE(path.string());
        // libvips keeps one error text for the process; what an earlier case left there is not ours.
        vips_error_clear();
        auto opened = image_open(path);
        auto scanned = open_hashed_fit(path, 64);
        ASSERT_FALSE(opened);
        ASSERT_FALSE(scanned);
        EXPECT_EQ(scanned.error().message(), opened.error().message());
    }
}

}  // namespace
}  // namespace tesvani::image_ops
