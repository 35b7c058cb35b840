/*
 * Turns a picture into a baseline JPEG in memory with no codec library. `encode` converts to 8-bit
 * RGB, writes the header segments, then walks the picture in 8 x 8 blocks and passes each block's
 * three component planes to `encode_block`. There the samples go through `forward_dct`, are
 * divided by the quantisation table, and leave as Huffman codes through one `BitWriter`. The
 * tables written to the header must be those the blocks are coded with, since a decoder knows only
 * the header's. The DC predictors and the bit writer carry state from block to block, so blocks
 * must be coded in file order.
 */
#include "image_ops/fmt/baseline_jpeg.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace tesvani::image_ops::fmt::baseline_jpeg {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The example tables of the JPEG standard (Annex K), in natural order.
constexpr std::array<std::uint8_t, 64> LUMINANCE_QUANT = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,  14, 13, 16, 24, 40, 57,
    69, 56, 14, 17, 22,  29,  51,  87,  80, 62, 18, 22, 37,  56,  68,  109, 103, 77, 24, 35, 55, 64,
    81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98,  112, 100, 103, 99};
constexpr std::array<std::uint8_t, 64> CHROMINANCE_QUANT = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// The natural index of each position of the zig-zag order.
constexpr std::array<std::uint8_t, 64> ZIGZAG = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Entry i counts the codes of i + 1 bits, and the values array lists the symbols in code order, so
// the counts must add up to its size: here 1 + 5 + 6 x 1 = 12. A DC symbol is the bit count of a
// difference.
constexpr std::array<std::uint8_t, 16> DC_LUMINANCE_BITS = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr std::array<std::uint8_t, 16> DC_CHROMINANCE_BITS = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr std::array<std::uint8_t, 12> DC_VALUES = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
// An AC symbol holds the run of zeros before a coefficient in its high four bits and the
// coefficient's bit count in its low four. Two symbols stand apart: 0x00 ends a block and 0xF0
// means sixteen zeros.
constexpr std::array<std::uint8_t, 16> AC_LUMINANCE_BITS = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
constexpr std::array<std::uint8_t, 162> AC_LUMINANCE_VALUES = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
    0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
constexpr std::array<std::uint8_t, 16> AC_CHROMINANCE_BITS = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr std::array<std::uint8_t, 162> AC_CHROMINANCE_VALUES = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
    0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
    0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
    0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
    0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
    0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// Code and length of each symbol, from a table's code counts per length.
struct Huffman {
    // Both arrays are indexed by symbol, not by position in the table. A symbol the table lacks
    // keeps length 0, and `put` would then write nothing for it.
    std::array<std::uint16_t, 256> code{};
    std::array<std::uint8_t, 256> length{};

    template <std::size_t N>
    Huffman(const std::array<std::uint8_t, 16>& bits, const std::array<std::uint8_t, N>& values) {
        std::uint16_t next = 0;
        std::size_t k = 0;
        // Codes of one length count upwards, and a zero bit is appended when the length grows. For
        // the luminance DC table, symbol 0 gets 00; next goes from 1 to 2, so symbols 1 to 5 get
        // 010 to 110; next goes from 7 to 14, so symbol 6 gets 1110.
        for (std::size_t len = 1; len <= 16; ++len) {
            for (std::uint8_t i = 0; i < bits[len - 1]; ++i, ++k) {
                code[values[k]] = next++;
                length[values[k]] = static_cast<std::uint8_t>(len);
            }
            next = static_cast<std::uint16_t>(next << 1);
        }
    }
};

// Packs codes of varying length into bytes, highest bit first. It appends to the caller's buffer,
// which must outlive it and take no other bytes until `finish` has run.
class BitWriter {
public:
    explicit BitWriter(Bytes& out) : out_(out) {}
    void put(std::uint32_t bits, int count) {
        // Only the low `count` bits are used, so callers may pass negative values cast to
        // unsigned. At most 7 bits wait from earlier calls and the longest code has 16, so 23 bits
        // are pending at most; bits already written simply shift out at the top.
        buffer_ = (buffer_ << count) | (bits & ((1u << count) - 1));
        filled_ += count;
        while (filled_ >= 8) {
            const auto byte = static_cast<std::uint8_t>(buffer_ >> (filled_ - 8));
            out_.push_back(byte);
            // A 0xFF byte in the entropy data is followed by a zero, or it would read as a marker.
            if (byte == 0xFF) out_.push_back(0);
            filled_ -= 8;
        }
    }
    // The last byte is padded with one bits.
    void finish() {
        // With 3 bits waiting this puts five ones. At most 7 are needed, which is why 0x7F is
        // enough; on a byte boundary nothing is added.
        if (filled_ > 0) put(0x7F, 8 - filled_);
    }

private:
    Bytes& out_;
    std::uint32_t buffer_ = 0;
    int filled_ = 0;
};

// High byte first, as JPEG stores its numbers.
void put16(Bytes& out, unsigned v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// `length` counts its own two bytes and the payload, but not the two marker bytes. The caller must
// then append exactly `length` - 2 bytes, or a decoder looks for the next marker in the wrong
// place.
void marker(Bytes& out, std::uint8_t code, unsigned length) {
    out.push_back(0xFF);
    out.push_back(code);
    put16(out, length);
}

std::array<std::uint8_t, 64> scaled(const std::array<std::uint8_t, 64>& table, int quality) {
    // Quality 50 gives 100 percent and leaves the table as it is; 75 gives 50, so a 16 becomes 8;
    // 10 gives 500, so it becomes 80. A quality of 0 would divide by zero, so the caller clamps
    // first.
    const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
    std::array<std::uint8_t, 64> out{};
    // At quality 100 the scale is 0 and each entry would be 0; the lower bound makes it 1, as
    // coefficients are divided by it. The upper bound keeps the entry within its one byte.
    for (std::size_t i = 0; i < 64; ++i) out[i] = static_cast<std::uint8_t>(std::clamp((table[i] * scale + 50) / 100, 1, 255));
    return out;
}

// One table's payload: the class (0 for DC, 1 for AC) in the high half of `id` and the slot in the
// low half, then the 16 counts and the symbols.
template <std::size_t N>
void huffman_table(Bytes& out, std::uint8_t id, const std::array<std::uint8_t, 16>& bits,
                   const std::array<std::uint8_t, N>& values) {
    out.push_back(id);
    out.insert(out.end(), bits.begin(), bits.end());
    out.insert(out.end(), values.begin(), values.end());
}

// The 1-D DCT-II basis, scaled so that two passes give the orthonormal 8 x 8 transform.
const std::array<std::array<float, 8>, 8>& basis() {
    static const auto table = [] {
        std::array<std::array<float, 8>, 8> c{};
        for (int u = 0; u < 8; ++u) {
            const double alpha = u == 0 ? std::sqrt(0.125) : 0.5;
            for (int x = 0; x < 8; ++x) c[u][x] = static_cast<float>(alpha * std::cos((2 * x + 1) * u * std::numbers::pi / 16));
        }
        return c;
    }();
    return table;
}

// Transforms the rows first and then the columns of that result, 2 x 512 multiplications instead
// of 4096. The output is in natural order, vertical frequency times 8 plus horizontal. A flat
// block of value s gives 8 s at index 0 and, but for rounding, zero elsewhere.
void forward_dct(const float* in, float* out) {
    const auto& c = basis();
    float rows[64];
    for (int y = 0; y < 8; ++y) {
        for (int u = 0; u < 8; ++u) {
            float sum = 0;
            for (int x = 0; x < 8; ++x) sum += c[u][x] * in[y * 8 + x];
            rows[y * 8 + u] = sum;
        }
    }
    for (int u = 0; u < 8; ++u) {
        for (int v = 0; v < 8; ++v) {
            float sum = 0;
            for (int y = 0; y < 8; ++y) sum += c[v][y] * rows[y * 8 + u];
            out[v * 8 + u] = sum;
        }
    }
}

// Bits of a coefficient's magnitude category, and the value's bits as the format writes them.
int category(int value) {
    int magnitude = value < 0 ? -value : value;
    int bits = 0;
    // 5 is 101 in binary and gives 3, as does -5; 0 gives 0.
    while (magnitude != 0) {
        ++bits;
        magnitude >>= 1;
    }
    return bits;
}

void encode_block(BitWriter& bits, const float* samples, const std::array<std::uint8_t, 64>& quant,
                  const Huffman& dc, const Huffman& ac, int& previous_dc) {
    float coefficients[64];
    forward_dct(samples, coefficients);
    int zz[64];
    for (int k = 0; k < 64; ++k) {
        // Coefficients and `quant` are both in natural order; only `zz` follows the zig-zag, which
        // gathers the high frequencies, often zero, at the end.
        const int natural = ZIGZAG[k];
        zz[k] = static_cast<int>(std::lround(coefficients[natural] / quant[natural]));
    }
    // The difference is taken between quantised values, the ones a decoder has too, so rounding
    // errors don't add up along the picture.
    const int diff = zz[0] - previous_dc;
    previous_dc = zz[0];
    const int dc_bits = category(diff);
    bits.put(dc.code[dc_bits], dc.length[dc_bits]);
    // A negative value is sent as the low bits of value - 1: -5 becomes -6, whose low three bits
    // are 010, the inverse of 5's 101. The leading 0 tells a decoder the sign.
    if (dc_bits > 0) bits.put(static_cast<std::uint32_t>(diff < 0 ? diff - 1 : diff), dc_bits);
    int run = 0;
    for (int k = 1; k < 64; ++k) {
        if (zz[k] == 0) {
            ++run;
            continue;
        }
        // A symbol has room for a run of 15 at most. For 35 zeros before a 5, two 0xF0 symbols
        // take 32, and the symbol 0x33 carries the other 3 with size 3. Doing this only when a
        // nonzero value turns up leaves trailing zeros to the end-of-block code.
        while (run > 15) {
            bits.put(ac.code[0xF0], ac.length[0xF0]);
            run -= 16;
        }
        const int size = category(zz[k]);
        const int symbol = (run << 4) | size;
        bits.put(ac.code[symbol], ac.length[symbol]);
        bits.put(static_cast<std::uint32_t>(zz[k] < 0 ? zz[k] - 1 : zz[k]), size);
        run = 0;
    }
    // When the last coefficient is nonzero the block is already full with 64 values, and an end
    // code would be read as part of the next block.
    if (run > 0) bits.put(ac.code[0x00], ac.length[0x00]);
}

}  // namespace

utils::Result<Bytes> encode(const Image& image, std::uint8_t quality) {
    // The frame header stores each side in 16 bits. Refusing an empty picture also keeps `h - 1`
    // and `w - 1` below from wrapping round.
    if (image.width == 0 || image.height == 0 || image.width > 65535 || image.height > 65535) {
        return utils::Error(::fmt::format("cannot encode an image of {}x{} pixels as JPEG", image.width, image.height));
    }
    const Image rgb = to_rgb8(image);
    const int q = std::clamp<int>(quality, 1, 100);
    const auto luma_quant = scaled(LUMINANCE_QUANT, q);
    const auto chroma_quant = scaled(CHROMINANCE_QUANT, q);

    Bytes out = {0xFF, 0xD8};
    marker(out, 0xE0, 16);
    for (std::uint8_t b : {'J', 'F', 'I', 'F', '\0'}) out.push_back(b);
    for (std::uint8_t b : {1, 1, 0, 0, 1, 0, 1, 0, 0}) out.push_back(b);
    // Each table takes 65 bytes, an id and 64 entries. The entries go out in zig-zag order,
    // although `scaled` keeps them in natural order.
    marker(out, 0xDB, 2 + 2 * 65);
    for (std::uint8_t id = 0; id < 2; ++id) {
        out.push_back(id);
        const auto& table = id == 0 ? luma_quant : chroma_quant;
        for (std::uint8_t natural : ZIGZAG) out.push_back(table[natural]);
    }
    marker(out, 0xC0, 17);
    out.push_back(8);
    // Height comes before width in this segment.
    put16(out, image.height);
    put16(out, image.width);
    out.push_back(3);
    for (std::uint8_t id = 1; id <= 3; ++id) {
        out.push_back(id);
        // Here 0x11 is the sampling, one by one; in the scan header below the same value picks DC
        // table 1 and AC table 1.
        out.push_back(0x11);
        out.push_back(id == 1 ? 0 : 1);
    }
    marker(out, 0xC4, 2 + 4 * 17 + 2 * 12 + 2 * 162);
    huffman_table(out, 0x00, DC_LUMINANCE_BITS, DC_VALUES);
    huffman_table(out, 0x10, AC_LUMINANCE_BITS, AC_LUMINANCE_VALUES);
    huffman_table(out, 0x01, DC_CHROMINANCE_BITS, DC_VALUES);
    huffman_table(out, 0x11, AC_CHROMINANCE_BITS, AC_CHROMINANCE_VALUES);
    marker(out, 0xDA, 12);
    out.push_back(3);
    for (std::uint8_t id = 1; id <= 3; ++id) {
        out.push_back(id);
        out.push_back(id == 1 ? 0x00 : 0x11);
    }
    // A baseline scan covers coefficients 0 to 63 in one pass, with no successive approximation.
    for (std::uint8_t b : {0, 63, 0}) out.push_back(b);

    // Built from the same arrays as the header's tables and kept between calls, as they don't
    // depend on the quality.
    static const Huffman DC_LUMA(DC_LUMINANCE_BITS, DC_VALUES);
    static const Huffman AC_LUMA(AC_LUMINANCE_BITS, AC_LUMINANCE_VALUES);
    static const Huffman DC_CHROMA(DC_CHROMINANCE_BITS, DC_VALUES);
    static const Huffman AC_CHROMA(AC_CHROMINANCE_BITS, AC_CHROMINANCE_VALUES);
    BitWriter bits(out);
    int previous[3] = {0, 0, 0};
    const std::uint32_t w = rgb.width, h = rgb.height;
    for (std::uint32_t by = 0; by < h; by += 8) {
        for (std::uint32_t bx = 0; bx < w; bx += 8) {
            float planes[3][64];
            for (int y = 0; y < 8; ++y) {
                // Blocks past the edge repeat the last row and column.
                const std::uint32_t sy = std::min(by + y, h - 1);
                // In a picture 10 pixels wide, the second block spans columns 8 to 15, and columns
                // 10 to 15 read column 9 again.
                for (int x = 0; x < 8; ++x) {
                    const std::uint32_t sx = std::min(bx + x, w - 1);
                    const std::uint8_t* p = rgb.data.data() + (static_cast<std::size_t>(sy) * w + sx) * 3;
                    const float r = p[0], g = p[1], b = p[2];
                    // Luma is shifted by 128 to centre it on zero, as the transform expects. The
                    // chroma formulas are already centred: their usual offset of 128 would be
                    // taken off again here.
                    planes[0][y * 8 + x] = 0.299F * r + 0.587F * g + 0.114F * b - 128.F;
                    planes[1][y * 8 + x] = -0.168736F * r - 0.331264F * g + 0.5F * b;
                    planes[2][y * 8 + x] = 0.5F * r - 0.418688F * g - 0.081312F * b;
                }
            }
            // With 1 x 1 sampling, one block of each component makes a unit, in the order the scan
            // header lists them. Each component keeps its own DC predictor.
            encode_block(bits, planes[0], luma_quant, DC_LUMA, AC_LUMA, previous[0]);
            encode_block(bits, planes[1], chroma_quant, DC_CHROMA, AC_CHROMA, previous[1]);
            encode_block(bits, planes[2], chroma_quant, DC_CHROMA, AC_CHROMA, previous[2]);
        }
    }
    // The waiting bits must be out before the end marker, which goes straight to `out` so that no
    // zero is stuffed after its 0xFF.
    bits.finish();
    out.push_back(0xFF);
    out.push_back(0xD9);
    return out;
}

}  // namespace tesvani::image_ops::fmt::baseline_jpeg
