/*
 * Computes one running CRC-32 over two byte spans, a byte at a time through a 256-entry table
 * built on first use; inverting the register before and after makes two empty spans give 0.
 */
#include "utils/crc32.h"

#include <array>

namespace tesvani::utils {

std::uint32_t crc32(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xffffffffu;
    for (auto part : {a, b}) {
        for (std::uint8_t byte : part) c = table[(c ^ byte) & 0xff] ^ (c >> 8);
    }
    return c ^ 0xffffffffu;
}

}  // namespace tesvani::utils
