/*
 * Builds images in memory whose decoded size is out of proportion to their bytes: a PNG of nothing
 * but zeros, a GIF of many one-pixel frames, and a JPEG whose header claims other dimensions. The
 * PNG is made in layers: zeros_deflated compresses the rows, chunk wraps them with length and
 * checksum, and be32 writes the big-endian numbers.
 */
#include "support/bomb_files.h"

#include <array>
#include <stdexcept>
#include <string_view>

namespace tesvani::bombs {
namespace {

void be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Bitwise CRC-32 as PNG uses it. 0u - (crc & 1u) is all ones when the low bit is set and zero
// otherwise, which applies the polynomial without a branch.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xffffffffu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void chunk(std::vector<std::uint8_t>& out, std::string_view type, const std::vector<std::uint8_t>& body) {
    be32(out, static_cast<std::uint32_t>(body.size()));
    // Taken after the length is written, because the CRC covers the type and the body but not the
    // length.
    const std::size_t start = out.size();
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), body.begin(), body.end());
    be32(out, crc32(out.data() + start, out.size() - start));
}

// A zlib stream of `size` zero bytes: runs of 258 zeros as fixed-Huffman back references.
std::vector<std::uint8_t> zeros_deflated(std::uint64_t size) {
    std::vector<std::uint8_t> out{0x78, 0x01};
    std::uint64_t bits = 0;
    int used = 0;
    const auto put = [&](std::uint32_t value, int count) {  // least significant bit first
        bits |= std::uint64_t(value) << used;
        used += count;
        // Fewer than 8 bits remain after each call, so the 64-bit buffer cannot overflow.
        while (used >= 8) {
            out.push_back(static_cast<std::uint8_t>(bits));
            bits >>= 8;
            used -= 8;
        }
    };
    const auto put_reversed = [&](std::uint32_t code, int count) {  // Huffman codes go MSB first
        // Mirrors the code so that put sends its top bit first: 0xc5, 11000101, becomes 10100011.
        std::uint32_t r = 0;
        for (int i = 0; i < count; ++i) r |= ((code >> i) & 1u) << (count - 1 - i);
        put(r, count);
    };
    put(1, 1);  // final block
    put(1, 2);  // fixed Huffman
    const auto literal_zero = [&] { put_reversed(0x30, 8); };  // literal 0: 00110000
    std::uint64_t left = size;
    // A back reference needs an earlier byte to copy, so the first zero is a literal. For size 600
    // that is 1 literal, two runs of 258 and 83 more literals.
    if (left > 0) {
        literal_zero();
        --left;
    }
    while (left >= 258) {
        put_reversed(0xc5, 8);  // length 258: code 285, 8 bits 11000101
        put_reversed(0, 5);     // distance 1: code 0
        left -= 258;
    }
    while (left-- > 0) literal_zero();
    put_reversed(0, 7);  // end of block: code 256
    // Fills up the last byte, as the checksum must start on a byte boundary.
    if (used > 0) put(0, 8 - used);
    // The checksum of zeros: a = 1, b = size mod 65521.
    const std::uint32_t b = static_cast<std::uint32_t>(size % 65521u);
    be32(out, (b << 16) | 1u);
    return out;
}

}  // namespace

// Each run packs 258 bytes into 13 bits, about 159 to 1: 30000 by 30000 pixels, some 900 MB
// decoded, take under 6 MB.
std::vector<std::uint8_t> png(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<std::uint8_t> header;
    be32(header, width);
    be32(header, height);
    header.insert(header.end(), {8, 0, 0, 0, 0});  // 8-bit grey, no interlace
    chunk(out, "IHDR", header);
    // Each row: its filter byte and `width` zero samples.
    chunk(out, "IDAT", zeros_deflated((std::uint64_t(width) + 1) * height));
    chunk(out, "IEND", {});
    return out;
}

// Works on its own copy and changes only the stated size; the compressed picture stays as it was.
// Throws when the segments do not line up or no frame header is found.
std::vector<std::uint8_t> jpeg_claiming(std::vector<std::uint8_t> jpeg, std::uint16_t width, std::uint16_t height) {
    // Starts behind the two-byte start marker; the bound keeps every index up to i + 8 inside the
    // data.
    for (std::size_t i = 2; i + 9 < jpeg.size();) {
        if (jpeg[i] != 0xff) throw std::runtime_error("not a JPEG marker");
        const std::uint8_t marker = jpeg[i + 1];
        const std::size_t length = (std::size_t(jpeg[i + 2]) << 8) | jpeg[i + 3];
        // Baseline, extended and progressive frame headers share one layout: after marker, length
        // and precision comes the height, then the width.
        if (marker == 0xc0 || marker == 0xc1 || marker == 0xc2) {
            jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
            jpeg[i + 6] = static_cast<std::uint8_t>(height);
            jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
            jpeg[i + 8] = static_cast<std::uint8_t>(width);
            return jpeg;
        }
        // The length counts its own two bytes but not the marker's two.
        i += 2 + length;
    }
    throw std::runtime_error("no frame header");
}

// Width and height must not be zero once there is a frame, since both are used as divisors.
std::vector<std::uint8_t> gif(std::uint16_t width, std::uint16_t height, std::uint32_t frames) {
    std::vector<std::uint8_t> out{'G', 'I', 'F', '8', '9', 'a'};
    const auto le16 = [&](std::uint16_t v) {
        out.push_back(static_cast<std::uint8_t>(v));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    le16(width);
    le16(height);
    out.insert(out.end(), {0x80, 0, 0});          // a global table of two colours
    out.insert(out.end(), {0, 0, 0, 255, 255, 255});
    for (std::uint32_t f = 0; f < frames; ++f) {
        out.insert(out.end(), {0x21, 0xf9, 4, 0, 1, 0, 0, 0});  // 10 ms per frame
        out.push_back(0x2c);
        // The pixel walks the canvas row by row and wraps at the end: on 10 by 5, frame 23 lands
        // at x 3, y 2, and frame 50 is back at the origin.
        le16(static_cast<std::uint16_t>(f % width));
        le16(static_cast<std::uint16_t>((f / width) % height));
        le16(1);
        le16(1);
        out.push_back(0);
        // LZW, minimum code size 2: clear, pixel 0, end.
        out.insert(out.end(), {2, 2, 0x44, 0x01, 0});
    }
    out.push_back(0x3b);
    return out;
}

}  // namespace tesvani::bombs
