#include "t1ha/t1ha.h"

#include <bit>
#include <cstring>

namespace tesvani::t1ha {
namespace {

constexpr std::uint64_t PRIME_0 = 0xEC99BF0D8372CAABull;
constexpr std::uint64_t PRIME_1 = 0x82434FE90EDCEF39ull;
constexpr std::uint64_t PRIME_2 = 0xD4F06DB99D67BE4Bull;
constexpr std::uint64_t PRIME_3 = 0xBD9CACC22C6E9571ull;
constexpr std::uint64_t PRIME_4 = 0x9C06FAF4D023E3ABull;
constexpr std::uint64_t PRIME_5 = 0xC060724A8424F345ull;
constexpr std::uint64_t PRIME_6 = 0xCB5AF53AE3AAAC31ull;

inline std::uint64_t rot64(std::uint64_t v, unsigned s) { return (v >> s) | (v << (64 - s)); }

// One unaligned load, byte-swapped on big-endian hosts: g++ only merges a byte-by-byte
// assembly into a load at -O3, and at -O2 hashing 256 KiB took eight times as long.
inline std::uint64_t fetch64_le(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

// The last 1..8 bytes; a tail of 0 (mod 8) means a whole word.
inline std::uint64_t tail64_le(const std::uint8_t* p, std::size_t tail) {
    std::size_t n = tail & 7;
    if (n == 0) n = 8;
    std::uint64_t v = 0;
    for (std::size_t i = n; i-- > 0;) v = (v << 8) | p[i];
    return v;
}

// XOR of the high and low halves of the full 128-bit product.
inline std::uint64_t mux64(std::uint64_t v, std::uint64_t prime) {
    const unsigned __int128 r = static_cast<unsigned __int128>(v) * prime;
    return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

inline std::uint64_t mix64(std::uint64_t v, std::uint64_t p) {
    v *= p;
    return v ^ rot64(v, 41);
}

inline std::uint64_t final_weak_avalanche(std::uint64_t a, std::uint64_t b) {
    return mux64(rot64(a + b, 17), PRIME_4) + mix64(a ^ b, PRIME_0);
}

}  // namespace

std::uint64_t t1ha1_le(const void* data, std::size_t len, std::uint64_t seed) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::uint64_t a = seed;
    std::uint64_t b = len;

    if (len > 32) {
        std::uint64_t c = rot64(len, 17) + seed;
        std::uint64_t d = len ^ rot64(seed, 17);
        const std::uint8_t* detent = p + len - 31;
        do {
            const std::uint64_t w0 = fetch64_le(p + 0);
            const std::uint64_t w1 = fetch64_le(p + 8);
            const std::uint64_t w2 = fetch64_le(p + 16);
            const std::uint64_t w3 = fetch64_le(p + 24);
            p += 32;

            const std::uint64_t d02 = w0 ^ rot64(w2 + d, 17);
            const std::uint64_t c13 = w1 ^ rot64(w3 + c, 17);
            d -= b ^ rot64(w1, 31);
            c += a ^ rot64(w0, 41);
            b ^= PRIME_0 * (c13 + w2);
            a ^= PRIME_1 * (d02 + w3);
        } while (p < detent);

        a ^= PRIME_6 * (rot64(c, 17) + d);
        b ^= PRIME_5 * (c + rot64(d, 17));
        len &= 31;
    }

    // Up to 32 bytes remain: whole words first, then the tail of 1..8 bytes.
    if (len > 24) {
        b += mux64(fetch64_le(p), PRIME_4);
        p += 8;
    }
    if (len > 16) {
        a += mux64(fetch64_le(p), PRIME_3);
        p += 8;
    }
    if (len > 8) {
        b += mux64(fetch64_le(p), PRIME_2);
        p += 8;
    }
    if (len > 0) a += mux64(tail64_le(p, len), PRIME_1);
    return final_weak_avalanche(a, b);
}

}  // namespace tesvani::t1ha
