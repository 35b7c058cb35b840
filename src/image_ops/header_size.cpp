/*
 * Finds an image's width and height by walking the header of a JPEG, PNG or WebP file with reads
 * at computed offsets. The format guessed from the first bytes chooses one of three walkers, and
 * each returns nothing as soon as it meets something malformed or unusual. An empty result is no
 * verdict on the file: it makes the public entry point fall back to the general reader. The checks
 * are strict because a size found here is returned without a second look.
 */
#include "image_ops/header_size.h"

#include "image_ops/decode.h"
#include "utils/block_file.h"
#include "utils/crc32.h"

#include <array>
#include <cstring>
#include <string_view>

namespace tesvani::image_ops {
namespace {

constexpr std::size_t SNIFF = 4096;
// Larger sides and longer headers than these are rare enough to leave to the full header load.
constexpr std::uint32_t PNG_MAX_SIDE = 1000000;
// The size fields can hold up to 65535; sides from 65501 go to the full load.
constexpr std::uint32_t JPEG_MAX_SIDE = 65500;
constexpr std::uint32_t PNG_MAX_ANCILLARY = 1 << 20;
constexpr std::uint32_t PNG_MAX_LENGTH = 0x7fffffff;
// Bounds each walk, so a file of countless tiny segments or fill bytes costs at most 512 steps.
constexpr int MAX_SEGMENTS = 512;

// The be readers serve JPEG and PNG, the le readers WebP: bytes 0x01 0x2c give 300 here and 11265
// in le16. Callers make sure the bytes exist.
std::uint32_t be16(const std::uint8_t* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }
std::uint32_t be32(const std::uint8_t* p) { return (be16(p) << 16) | be16(p + 2); }
std::uint32_t le16(const std::uint8_t* p) { return (std::uint32_t{p[1]} << 8) | p[0]; }
std::uint32_t le24(const std::uint8_t* p) { return (std::uint32_t{p[2]} << 16) | le16(p); }
// The top byte is widened before the shift, since 128 or more shifted by 24 would not fit an int.
std::uint32_t le32(const std::uint8_t* p) { return (std::uint32_t{p[3]} << 24) | le24(p); }

// All `out.size()` bytes at `offset`, or false.
bool bytes_at(const utils::BlockFile& file, std::uint64_t offset, std::span<std::uint8_t> out) {
    // A short read at the end of the file fails like a read error, so after true the whole buffer
    // is filled.
    auto n = file.read_at(offset, out);
    return n && *n == out.size();
}

// Huffman tables: class/index byte, 16 counts, then the symbols; nothing may be left over.
bool valid_dht(std::span<const std::uint8_t> p) {
    std::size_t at = 0;
    while (p.size() - at > 16) {
        // Class in bit 4, table index in the low nibble (at most 3).
        if ((p[at] & 0xec) != 0) return false;
        std::size_t count = 0;
        for (std::size_t i = 1; i <= 16; ++i) count += p[at + i];
        // The loop condition leaves at least 17 bytes, so the subtraction cannot wrap. A table
        // with 12 symbols takes 17 + 12 = 29 bytes.
        if (count > 256 || count > p.size() - at - 17) return false;
        at += 17 + count;
    }
    // Up to 16 stray bytes end the loop and are refused here; an empty payload passes.
    return at == p.size();
}

// Quantisation tables of 8 or 16-bit entries, each complete.
bool valid_dqt(std::span<const std::uint8_t> p) {
    std::size_t at = 0;
    while (at < p.size()) {
        const std::uint8_t precision = p[at] >> 4;
        if ((p[at] & 0x0f) >= 4 || precision > 1) return false;
        // With its leading byte an 8-bit table takes 65 bytes and a 16-bit one 129, so two 8-bit
        // tables fill 130.
        const std::size_t table = precision ? 128 : 64;
        if (p.size() - at - 1 < table) return false;
        at += 1 + table;
    }
    return true;
}

// Walks the segments up to the first scan header and returns the frame's size only there, so the
// tables before it and the scan's component list have been checked too.
std::optional<Size> jpeg_size(const utils::BlockFile& file) {
    // Large enough for any segment: the longest length, 65535, less its own two bytes is 65533.
    std::array<std::uint8_t, 65536> payload;
    std::uint64_t at = 2;
    std::optional<Size> size;
    std::array<std::uint8_t, 4> ids{};
    std::size_t components = 0;
    for (int segment = 0; segment < MAX_SEGMENTS; ++segment) {
        std::uint8_t head[4];
        if (!bytes_at(file, at, head) || head[0] != 0xff) return std::nullopt;
        const std::uint8_t marker = head[1];
        if (marker == 0xff) {
            // Steps one byte, so the second 0xff is read again as the possible start of a marker.
            ++at;  // fill byte
            continue;
        }
        const std::uint32_t length = be16(head + 2);
        // The length counts its own two bytes; a smaller value would make the subtraction below
        // wrap.
        if (length < 2) return std::nullopt;
        const std::span<std::uint8_t> body(payload.data(), length - 2);
        // Application data and comments are stepped over unread, so `body` holds nothing
        // meaningful for them.
        const bool is_app = (marker >= 0xe0 && marker <= 0xef) || marker == 0xfe;
        if (!is_app && !bytes_at(file, at + 4, body)) return std::nullopt;
        switch (marker) {
            case 0xc0:
            case 0xc1:
            case 0xc2: {
                // A second frame header is refused, as is any sample depth but 8 bits.
                if (size || body.size() < 6 || body[0] != 8) return std::nullopt;
                const std::uint32_t height = be16(&body[1]);
                const std::uint32_t width = be16(&body[3]);
                components = body[5];
                if (components != 1 && components != 3 && components != 4) return std::nullopt;
                // Six fixed bytes and three per component: 15 for three components.
                if (body.size() != 6 + 3 * components) return std::nullopt;
                if (width == 0 || height == 0 || width > JPEG_MAX_SIDE || height > JPEG_MAX_SIDE) return std::nullopt;
                for (std::size_t c = 0; c < components; ++c) {
                    const std::uint8_t* entry = &body[6 + 3 * c];
                    // Both sampling factors share a byte: 0x21 is 2 across and 1 down.
                    const int h = entry[1] >> 4, v = entry[1] & 0x0f;
                    if (h < 1 || h > 4 || v < 1 || v > 4 || entry[2] >= 4) return std::nullopt;
                    // The scan header refers to components by id, so ids must differ.
                    for (std::size_t d = 0; d < c; ++d) {
                        if (ids[d] == entry[0]) return std::nullopt;
                    }
                    ids[c] = entry[0];
                }
                size = Size{width, height};
                break;
            }
            case 0xc4:
                if (!valid_dht(body)) return std::nullopt;
                break;
            case 0xdb:
                if (!valid_dqt(body)) return std::nullopt;
                break;
            case 0xdd:
                if (length != 4) return std::nullopt;
                break;
            case 0xda: {
                if (!size || body.empty()) return std::nullopt;
                const std::size_t in_scan = body[0];
                // One count byte, two bytes per component and three closing bytes: 10 for three
                // components.
                if (in_scan < 1 || in_scan > components || body.size() != 4 + 2 * in_scan) return std::nullopt;
                std::array<bool, 4> seen{};
                for (std::size_t c = 0; c < in_scan; ++c) {
                    const std::uint8_t id = body[1 + 2 * c];
                    std::size_t which = 0;
                    while (which < components && ids[which] != id) ++which;
                    // Each id in the scan must belong to the frame and appear once.
                    if (which == components || seen[which]) return std::nullopt;
                    seen[which] = true;
                }
                return size;
            }
            default:
                // Any other marker, other frame types included, is left to the full header load.
                if (!is_app) return std::nullopt;
                break;
        }
        // The length leaves out the two marker bytes, so a segment of length 16 moves on by 18.
        at += 2 + length;
    }
    return std::nullopt;
}

// Accepts the depth and colour pairs that PNG defines: depth 4 passes with colour 3 but not with
// colour 2.
bool valid_png_header(std::uint32_t width, std::uint32_t height, std::uint8_t depth, std::uint8_t colour,
                      std::uint8_t compression, std::uint8_t filter, std::uint8_t interlace) {
    if (width == 0 || height == 0 || width > PNG_MAX_SIDE || height > PNG_MAX_SIDE) return false;
    if (compression != 0 || filter != 0 || interlace > 1) return false;
    switch (colour) {
        case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
        case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
        case 2:
        case 4:
        case 6: return depth == 8 || depth == 16;
        default: return false;
    }
}

// The longest image data chunk that a reader accepts for this header: the rows' bytes with
// their filter bytes plus the stream's overhead.
std::uint64_t png_idat_limit(std::uint32_t width, std::uint32_t height, std::uint8_t depth, std::uint8_t colour,
                             std::uint8_t interlace) {
    const std::uint64_t channels = colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 1;
    // Depths below 8 count as a whole byte per sample, so the limit errs on the large side.
    std::uint64_t row = std::uint64_t{width} * channels * (depth > 8 ? 2 : 1) + 1 + (interlace ? 6 : 0);
    // Dividing first finds a product beyond 32 bits without computing it.
    std::uint64_t limit = height > 0xffffffffu / row ? PNG_MAX_LENGTH : height * row;
    row = std::min<std::uint64_t>(row, 32566);
    // For 100x50 at depth 8, colour 2, not interlaced: row is 301 and limit 15050, then 6 + 5 * 51
    // = 261 is added, giving 15311.
    limit += 6 + 5 * (limit / row + 1);
    return std::min<std::uint64_t>(limit, PNG_MAX_LENGTH);
}

bool is_letter(std::uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Checks the header chunk in full, then walks the chunks and returns the size at the first IDAT,
// whose data is not read.
std::optional<Size> png_size(const utils::BlockFile& file) {
    std::array<std::uint8_t, 8 + 25> start;
    if (!bytes_at(file, 0, start)) return std::nullopt;
    // After the 8 signature bytes come the chunk's length (4), type (4), data (13) and check value
    // (4), which puts the next chunk at 33.
    const std::uint8_t* ihdr = start.data() + 8;
    if (be32(ihdr) != 13 || std::memcmp(ihdr + 4, "IHDR", 4) != 0) return std::nullopt;
    const std::uint8_t* fields = ihdr + 8;
    const std::uint32_t width = be32(fields);
    const std::uint32_t height = be32(fields + 4);
    if (!valid_png_header(width, height, fields[8], fields[9], fields[10], fields[11], fields[12])) return std::nullopt;
    // The check value covers the type and data but not the length.
    if (utils::crc32(std::span(ihdr + 4, 4), std::span(fields, 13)) != be32(fields + 13)) return std::nullopt;
    const std::uint8_t colour = fields[9];
    const std::uint64_t idat_limit = png_idat_limit(width, height, fields[8], colour, fields[12]);
    bool palette = false;
    std::uint64_t at = 33;
    for (int chunk = 0; chunk < MAX_SEGMENTS; ++chunk) {
        std::uint8_t head[8];
        if (!bytes_at(file, at, head)) return std::nullopt;
        const std::uint32_t length = be32(head);
        const std::uint8_t* type = head + 4;
        if (length > PNG_MAX_LENGTH) return std::nullopt;
        if (!is_letter(type[0]) || !is_letter(type[1]) || !is_letter(type[2]) || !is_letter(type[3])) return std::nullopt;
        if (std::memcmp(type, "IDAT", 4) == 0) {
            // An image of colour 3 needs its palette before the pixel data.
            if ((colour == 3 && !palette) || length > idat_limit) return std::nullopt;
            return Size{width, height};
        }
        if (std::memcmp(type, "PLTE", 4) == 0) {
            // No more entries than the depth can index: 16 at depth 4.
            const std::uint32_t most = colour == 3 ? (1u << fields[8]) : 256u;
            if (palette || colour == 0 || colour == 4 || length == 0 || length % 3 != 0 || length / 3 > most)
                return std::nullopt;
            std::array<std::uint8_t, 768 + 4> entries;
            // At most 256 entries of 3 bytes get this far, so with the check value the body fits
            // in 772 bytes.
            const std::span<std::uint8_t> body(entries.data(), length + 4);
            if (!bytes_at(file, at + 8, body)) return std::nullopt;
            if (utils::crc32(std::span(type, 4), body.first(length)) != be32(body.data() + length)) return std::nullopt;
            palette = true;
        } else if (type[0] < 'a' || length > PNG_MAX_ANCILLARY || std::memcmp(type, "acTL", 4) == 0 ||
                   std::memcmp(type, "fcTL", 4) == 0) {
            // Other critical chunks and animation control take the full header load.
            return std::nullopt;
        }
        // The chunk's data and its check value must be in the file.
        const std::uint64_t next = at + 12 + length;
        // The 12 is length, type and check value at 4 bytes each. Check values of skipped chunks
        // are not compared.
        if (next > file.length()) return std::nullopt;
        at = next;
    }
    return std::nullopt;
}

// The size that a VP8 or VP8L bitstream at `offset` (chunk payload of `length` bytes) states.
std::optional<Size> webp_frame_size(const utils::BlockFile& file, std::string_view kind, std::uint64_t offset,
                                    std::uint32_t length) {
    std::uint8_t bits[10];
    if (kind == "VP8 ") {
        if (length < 10 || !bytes_at(file, offset, bits)) return std::nullopt;
        // Tag 0x000150, for example, is a key frame (bit 0 clear) of profile 0, shown, with a
        // first partition of 10 bytes.
        const std::uint32_t tag = le24(bits);
        const bool key_frame = (tag & 1) == 0;
        const std::uint32_t profile = (tag >> 1) & 7;
        const bool shown = ((tag >> 4) & 1) != 0;
        const std::uint32_t partition = tag >> 5;
        if (!key_frame || profile > 3 || !shown || partition >= length) return std::nullopt;
        if (bits[3] != 0x9d || bits[4] != 0x01 || bits[5] != 0x2a) return std::nullopt;
        // The low 14 bits are the size and the top two a scaling hint, which must be 0: bytes 0x80
        // 0x02 give 640.
        const std::uint32_t width = le16(bits + 6) & 0x3fff;
        const std::uint32_t height = le16(bits + 8) & 0x3fff;
        if (width == 0 || height == 0 || (bits[7] >> 6) != 0 || (bits[9] >> 6) != 0) return std::nullopt;
        return Size{width, height};
    }
    if (length < 5 || !bytes_at(file, offset, std::span(bits, 5)) || bits[0] != 0x2f) return std::nullopt;
    // Width and height are stored less one in 14 bits each: 802915 is 49 * 16384 + 99, so 100x50.
    const std::uint32_t packed = le32(bits + 1);
    if ((packed >> 29) != 0) return std::nullopt;  // version
    return Size{(packed & 0x3fff) + 1, ((packed >> 14) & 0x3fff) + 1};
}

// Walks every chunk to the end of the file, since a chunk after the frame can still rule the file
// out.
std::optional<Size> webp_size(const utils::BlockFile& file) {
    std::uint8_t riff[12];
    if (!bytes_at(file, 0, riff)) return std::nullopt;
    // The stated size leaves out the first 8 bytes; trailing or missing bytes make it differ from
    // the file length.
    const std::uint64_t end = std::uint64_t{le32(riff + 4)} + 8;
    if (end != file.length() || end % 2 != 0) return std::nullopt;
    std::optional<Size> canvas;
    std::optional<Size> frame;
    bool alpha_pending = false;
    std::uint64_t at = 12;
    for (int chunk = 0; at < end; ++chunk) {
        std::uint8_t head[8];
        if (chunk >= MAX_SEGMENTS || !bytes_at(file, at, head)) return std::nullopt;
        const std::string_view kind(reinterpret_cast<const char*>(head), 4);
        const std::uint32_t length = le32(head + 4);
        // Payloads are padded to an even length: one of 7 bytes moves on by 8 + 7 + 1 = 16.
        const std::uint64_t next = at + 8 + length + (length & 1);
        if (next > end) return std::nullopt;
        if (chunk == 0 && kind == "VP8X") {
            std::uint8_t x[10];
            if (length != 10 || !bytes_at(file, at + 8, x)) return std::nullopt;
            // Animation, or flags and reserved bits that no writer sets.
            if ((x[0] & ~0x3c) != 0 || x[1] != 0 || x[2] != 0 || x[3] != 0) return std::nullopt;
            const std::uint32_t width = le24(x + 4) + 1;
            const std::uint32_t height = le24(x + 7) + 1;
            if (std::uint64_t{width} * height >= (std::uint64_t{1} << 32)) return std::nullopt;
            canvas = Size{width, height};
        } else if (kind == "VP8 " || kind == "VP8L") {
            // One frame only, and separate alpha data may precede VP8 but not VP8L.
            if (frame || (alpha_pending && kind == "VP8L")) return std::nullopt;
            // Without a VP8X chunk the frame has to come first.
            if (chunk != 0 && !canvas) return std::nullopt;
            frame = webp_frame_size(file, kind, at + 8, length);
            if (!frame) return std::nullopt;
            alpha_pending = false;
        } else if (kind == "ALPH") {
            if (!canvas || frame || alpha_pending) return std::nullopt;
            alpha_pending = true;
        } else if (kind == "ANIM" || kind == "ANMF" || kind == "VP8X" || !canvas || alpha_pending) {
            // Unknown chunks and metadata are skipped only after VP8X, and not between ALPH and
            // its frame.
            return std::nullopt;
        }
        at = next;
    }
    if (!frame || alpha_pending) return std::nullopt;
    // A canvas that differs from its frame leaves the size in doubt.
    if (canvas && *canvas != *frame) return std::nullopt;
    return frame;
}

}  // namespace

std::optional<Size> parsed_header_size(const utils::BlockFile& file) {
    const auto head = file.head();
    // The minimum keeps first() in range when fewer than SNIFF bytes are there.
    switch (guess_format(head.first(std::min(head.size(), SNIFF)))) {
        case ImageFormat::Jpeg: return jpeg_size(file);
        case ImageFormat::Png: return png_size(file);
        case ImageFormat::WebP: return webp_size(file);
        default: return std::nullopt;
    }
}

utils::Result<Size> read_header_size(const std::filesystem::path& path, const utils::BlockFile& file) {
    if (auto size = parsed_header_size(file)) return *size;
    const auto head = file.head();
    return read_dimensions(path, head.first(std::min(head.size(), SNIFF)));
}

}  // namespace tesvani::image_ops
