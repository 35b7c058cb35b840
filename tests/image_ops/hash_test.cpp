#include "image_ops/hash.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <t1ha/t1ha.h>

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

}  // namespace
}  // namespace tesvani::image_ops
