#include "image_ops/hash.h"

#include "utils/hash.h"

#include <t1ha/t1ha.h>

#include <algorithm>
#include <array>

namespace tesvani::image_ops {
namespace {

constexpr std::uint64_t HASH_SEED = 42;
constexpr std::size_t PIECE_BYTES = 131072;

}  // namespace

std::string image_hash(const Image& image) {
    const std::uint64_t count = image.data.size();
    std::array<std::uint8_t, 8> length{};
    for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(count >> (56 - 8 * i));
    std::uint64_t hash = t1ha::t1ha1_le(length.data(), length.size(), HASH_SEED);
    for (std::size_t at = 0; at < image.data.size(); at += PIECE_BYTES) {
        const std::size_t len = std::min(PIECE_BYTES, image.data.size() - at);
        hash = t1ha::t1ha1_le(image.data.data() + at, len, hash);
    }
    return utils::hash::to_hex(hash);
}

}  // namespace tesvani::image_ops
