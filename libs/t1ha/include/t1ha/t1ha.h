#pragma once

#include <cstddef>
#include <cstdint>

namespace tesvani::t1ha {

//! The t1ha1 hash (64-bit, little-endian byte order) of `len` bytes at `data` with `seed`.
//! The same input gives the same value on every machine; `data` may be null when `len` is 0.
std::uint64_t t1ha1_le(const void* data, std::size_t len, std::uint64_t seed);

//! The hash the system stores: always t1ha1_le, so stored values never depend on the processor.
inline std::uint64_t t1ha0(const void* data, std::size_t len, std::uint64_t seed) {
    return t1ha1_le(data, len, seed);
}

}  // namespace tesvani::t1ha
