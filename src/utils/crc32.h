#pragma once

#include <cstdint>
#include <span>

namespace tesvani::utils {

//! The CRC-32 of PNG chunks and zip entries over `a` followed by `b`.
std::uint32_t crc32(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {});

}  // namespace tesvani::utils
