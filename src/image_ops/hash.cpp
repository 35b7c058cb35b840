/*
 * Hashes a byte stream as a chain: the total length is hashed first, and each result seeds the
 * next piece. Piece borders depend only on the position in the stream, so the way the bytes are
 * split into runs does not change the result.
 */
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

PieceHash::PieceHash(std::uint64_t total) {
    std::array<std::uint8_t, 8> length{};
    // Most significant byte first on any machine: 300 gives six zero bytes, then 1 and 44.
    for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(total >> (56 - 8 * i));
    hash_ = t1ha::t1ha1_le(length.data(), length.size(), HASH_SEED);
    pending_.reserve(PIECE_BYTES);
}

void PieceHash::feed(const std::uint8_t* bytes, std::size_t size) {
    if (!pending_.empty()) {
        const std::size_t take = std::min(size, PIECE_BYTES - pending_.size());
        pending_.insert(pending_.end(), bytes, bytes + take);
        bytes += take;
        size -= take;
        // Fewer than PIECE_BYTES wait between calls: after two runs of 100000 bytes, one piece is
        // hashed and 68928 bytes wait.
        if (pending_.size() < PIECE_BYTES) return;
        hash_ = t1ha::t1ha1_le(pending_.data(), PIECE_BYTES, hash_);
        pending_.clear();
    }
    // Whole pieces are hashed where they lie; only a piece's start that the run ends in is kept.
    for (; size >= PIECE_BYTES; bytes += PIECE_BYTES, size -= PIECE_BYTES) {
        hash_ = t1ha::t1ha1_le(bytes, PIECE_BYTES, hash_);
    }
    pending_.insert(pending_.end(), bytes, bytes + size);
}

// Hashes the short last piece, so bytes fed afterwards would no longer fall on the same piece
// borders.
std::string PieceHash::hex() {
    if (!pending_.empty()) {
        hash_ = t1ha::t1ha1_le(pending_.data(), pending_.size(), hash_);
        pending_.clear();
    }
    return utils::hash::to_hex(hash_);
}

std::string image_hash(const Image& image) {
    PieceHash hash(image.data.size());
    hash.feed(image.data.data(), image.data.size());
    return hash.hex();
}

}  // namespace tesvani::image_ops
