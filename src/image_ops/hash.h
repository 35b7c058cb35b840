#pragma once

#include "image_ops/image.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tesvani::image_ops {

//! The pixel hash of a decoded image: its sample bytes as they lie in memory, in 128 KiB pieces,
//! after their byte count; 16 upper-case hexadecimal digits. Never fails.
std::string image_hash(const Image& image);

//! The same hash fed the sample bytes in any runs as they come (rows of a picture being
//! decoded), given their byte count first.
class PieceHash {
public:
    explicit PieceHash(std::uint64_t total);
    void feed(const std::uint8_t* bytes, std::size_t size);
    //! The hash once every byte was fed.
    std::string hex();

private:
    std::uint64_t hash_;
    // The start of a piece that straddles the runs fed so far.
    std::vector<std::uint8_t> pending_;
};

}  // namespace tesvani::image_ops
