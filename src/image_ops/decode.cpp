/*
 * Recognises an image format by its leading bytes and turns the file into pixels, or only into its
 * width and height. Both paths branch on the same format guess: QOI, Farbfeld and plain JPEG have
 * their own decoders here, and nearly everything else goes to libvips. Those three compare the
 * declared size with a configurable pixel bound before they decode, so that a tiny file cannot
 * demand a huge buffer. A separate helper fetches the EXIF block that libvips finds in a HEIF
 * file. Failures are returned as results; libvips exceptions are caught where its C++ classes are
 * used directly.
 */
#include "image_ops/decode.h"

#include "image_ops/jpeg_shrink.h"
#include "image_ops/open.h"
#include "image_ops/vips_bridge.h"
#include "utils/env.h"

#include <fmt/core.h>

// The one translation unit that holds the QOI codec.
#define QOI_IMPLEMENTATION
#include <qoi.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace tesvani::image_ops {
namespace {

// Data shorter than `at` plus the prefix counts as no match, so callers may pass a buffer of any
// length.
bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix, std::size_t at = 0) {
    if (bytes.size() < at + prefix.size()) return false;
    return std::memcmp(bytes.data() + at, prefix.data(), prefix.size()) == 0;
}

std::uint32_t read_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

utils::Result<Image> decode_qoi(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 12) return utils::Error("Format error decoding Qoi: truncated header");
    // Width and height sit at offsets 4 and 8 behind the four-byte magic. They are checked before
    // `qoi_decode`, which allocates the full picture from them.
    if (auto checked = check_declared_size(read_be32(bytes.data() + 4), read_be32(bytes.data() + 8)); !checked) {
        return std::move(checked).error();
    }
    qoi_desc desc{};
    // The last argument 0 keeps the channel count stored in the file, 3 or 4, which then selects
    // the layout.
    void* pixels = qoi_decode(bytes.data(), static_cast<int>(bytes.size()), &desc, 0);
    if (!pixels) return utils::Error("Format error decoding Qoi: corrupt image data");
    Image image;
    image.width = desc.width;
    image.height = desc.height;
    image.layout = desc.channels == 4 ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
    // The cast makes the product run in `size_t` instead of 32 bits.
    const std::size_t size = static_cast<std::size_t>(desc.width) * desc.height * desc.channels;
    image.data.assign(static_cast<std::uint8_t*>(pixels), static_cast<std::uint8_t*>(pixels) + size);
    // `qoi_decode` hands over memory from `malloc`, so it is released with `free` once the pixels
    // are copied.
    std::free(pixels);
    return image;
}

// Farbfeld: magic, big-endian width and height, then 16-bit big-endian RGBA.
utils::Result<Image> decode_farbfeld(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 16) return utils::Error("Format error decoding Farbfeld: truncated header");
    Image image;
    image.width = read_be32(bytes.data() + 8);
    image.height = read_be32(bytes.data() + 12);
    if (auto checked = check_declared_size(image.width, image.height); !checked) return std::move(checked).error();
    image.layout = PixelLayout::Rgba16;
    const std::uint64_t pixels = std::uint64_t{image.width} * image.height;
    const std::size_t body = bytes.size() - 16;
    // The data must fill the declared size exactly, neither cut off nor followed by more: 2 x 3
    // pixels need 6 * 8 = 48 bytes. This also has to hold before the loop below, which reads
    // without bounds checks.
    if (body % 8 != 0 || pixels != body / 8) return utils::Error("Format error decoding Farbfeld: wrong data length");
    const std::uint64_t samples = pixels * 4u;
    image.data.resize(samples * 2u);
    for (std::uint64_t i = 0; i < samples; ++i) {
        // Swaps each sample to low byte first: 12 34 in the file is stored as 34 12.
        image.data[2 * i] = bytes[16 + 2 * i + 1];
        image.data[2 * i + 1] = bytes[16 + 2 * i];
    }
    return image;
}

utils::Result<Image> decode_vips(std::span<const std::uint8_t> bytes) {
    auto image = vips_bridge::load(bytes);
    if (!image) return std::move(image).error();
    return vips_bridge::to_image(std::move(*image));
}

// Plain JPEG photos through libjpeg with all their bytes at hand (libvips' loader feeds it a few
// KiB at a time, which keeps it off its fast path); other JPEGs through libvips.
utils::Result<Image> decode_jpeg(std::span<const std::uint8_t> bytes) {
    auto reader = jpeg_shrink::Reader::open_bytes(bytes);
    if (!reader) return std::move(reader).error();
    // The reader has two ways to say no: an error above, and an empty value here for a JPEG it
    // leaves to libvips.
    if (!*reader) return decode_vips(bytes);
    if (auto checked = check_declared_size((*reader)->width(), (*reader)->height()); !checked) {
        return std::move(checked).error();
    }
    return (*reader)->decode(1);
}

}  // namespace

// The largest number of pixels a picture may declare. The environment variable gives it in
// millions: "50" means 50,000,000.
std::uint64_t decode_pixel_limit() {
    constexpr std::uint64_t standard = 200;
    std::uint64_t megapixels = standard;
    if (auto text = utils::env::get("TESVANI_DECODE_MEGAPIXELS")) {
        std::uint64_t value = 0;
        const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
        // The whole text must be a number, so "50MP", "0" or an empty value keeps the standard.
        // Staying below 2^32 also keeps the multiplication by a million within 64 bits.
        if (ec == std::errc() && end == text->data() + text->size() && value > 0 && value < (1ull << 32)) {
            megapixels = value;
        }
    }
    return megapixels * 1'000'000ull;
}

utils::Result<void> check_declared_size(std::uint64_t width, std::uint64_t height) {
    const auto limit = decode_pixel_limit();
    // Two 32-bit sides cannot overflow the 64-bit product. The bound itself is allowed: with the
    // standard limit 20000 x 10000 passes and 20001 x 10000 is refused.
    if (width * height <= limit) return utils::ok();
    return utils::Error(fmt::format("refused: the picture declares {} x {} pixels, more than the bound of {} million",
                                    width, height, limit / 1'000'000));
}

// The signatures reach no further than byte 12, so a short head of the file is enough. No branch
// returns `Tga`; such a file ends up as `Unknown` unless its first bytes happen to match another
// format.
ImageFormat guess_format(std::span<const std::uint8_t> bytes) {
    if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) return ImageFormat::Png;
    if (starts_with(bytes, "\xff\xd8\xff")) return ImageFormat::Jpeg;
    if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) return ImageFormat::Gif;
    if (starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) return ImageFormat::WebP;
    // The explicit length is needed wherever a signature holds a zero byte; a plain literal would
    // end at it and match too much.
    if (starts_with(bytes, std::string_view("MM\x00\x2a", 4)) || starts_with(bytes, std::string_view("II\x2a\x00", 4)))
        return ImageFormat::Tiff;
    if (starts_with(bytes, "DDS ")) return ImageFormat::Dds;
    if (starts_with(bytes, "BM")) return ImageFormat::Bmp;
    if (starts_with(bytes, std::string_view("\x00\x00\x01\x00", 4))) return ImageFormat::Ico;
    if (starts_with(bytes, "#?RADIANCE")) return ImageFormat::Hdr;
    // The brand is compared from offset 4 because the box starts with its four-byte length.
    if (starts_with(bytes, "ftypavif", 4) || starts_with(bytes, "ftypavis", 4)) return ImageFormat::Avif;
    // HEIC and HEIF by their major brand (phones write "heic", "mif1" or "msf1").
    for (std::string_view brand : {"ftypheic", "ftypheix", "ftyphevc", "ftyphevx", "ftypheim", "ftypheis",
                                   "ftypmif1", "ftypmsf1"}) {
        if (starts_with(bytes, brand, 4)) return ImageFormat::Heif;
    }
    if (starts_with(bytes, "\x76\x2f\x31\x01")) return ImageFormat::OpenExr;
    if (starts_with(bytes, "qoif")) return ImageFormat::Qoi;
    if (bytes.size() >= 2 && bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '7') return ImageFormat::Pnm;
    if (starts_with(bytes, "farbfeld")) return ImageFormat::Farbfeld;
    // The second byte is the PCX version: 0 and 2 to 5 are accepted, 1 is not.
    if (bytes.size() >= 2 && bytes[0] == 0x0a && (bytes[1] <= 5 && bytes[1] != 1)) return ImageFormat::Pcx;
    return ImageFormat::Unknown;
}

// AVIF and PCX are recognised but refused by name, which gives a clearer error than an unknown
// format. `read_dimensions` differs here: it does give the size of an AVIF file.
utils::Result<Image> decode(std::span<const std::uint8_t> bytes) {
    switch (guess_format(bytes)) {
        case ImageFormat::Unknown:
        case ImageFormat::Tga: return utils::Error("The image format could not be determined");
        case ImageFormat::Avif: return utils::Error("The image format Avif is not supported");
        case ImageFormat::Pcx: return utils::Error("The image format Pcx is not supported");
        case ImageFormat::Qoi: return decode_qoi(bytes);
        case ImageFormat::Farbfeld: return decode_farbfeld(bytes);
        case ImageFormat::Jpeg: return decode_jpeg(bytes);
        default: return decode_vips(bytes);
    }
}

// Returns the EXIF bytes starting at the TIFF block. A file without EXIF, an empty block and a
// libvips failure all give the same absent result.
std::optional<std::vector<std::uint8_t>> heif_exif(const std::filesystem::path& path) {
    try {
        const vips::VSource source = vips::VSource::new_from_file(path.c_str());
        const vips::VImage image =
            vips::VImage::heifload_source(source, vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
        // `get_blob` throws when the field is missing, so its presence is tested first.
        if (vips_image_get_typeof(image.get_image(), VIPS_META_EXIF_NAME) == 0) return std::nullopt;
        size_t length = 0;
        const void* data = image.get_blob(VIPS_META_EXIF_NAME, &length);
        std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(data), length);
        // Some writers keep the marker of a JPEG's EXIF segment in front of the TIFF block.
        if (starts_with(bytes, std::string_view("Exif\0\0", 6))) bytes = bytes.subspan(6);
        if (bytes.empty()) return std::nullopt;
        // The blob belongs to `image`, which is gone after the return, so the bytes are copied.
        return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    } catch (const vips::VError&) {
        // libvips collects messages in a shared buffer; left there, this one would turn up in the
        // text of a later, unrelated error.
        vips_error_clear();
        return std::nullopt;
    }
}

// `head` selects the format and has to hold at least 16 bytes for QOI and Farbfeld, whose sizes
// are read straight from it. For the other supported formats `path` is opened.
utils::Result<std::pair<std::uint32_t, std::uint32_t>> read_dimensions(const std::filesystem::path& path,
                                                                       std::span<const std::uint8_t> head) {
    switch (guess_format(head)) {
        case ImageFormat::Unknown:
        case ImageFormat::Tga:
        case ImageFormat::Pcx: return utils::Error("The image format could not be determined");
        case ImageFormat::Qoi:
        case ImageFormat::Farbfeld:
            if (head.size() < 16) return utils::Error("truncated header");
            {
                // QOI has a four-byte magic and Farbfeld an eight-byte one; width and height
                // follow in both, big-endian.
                const std::size_t at = guess_format(head) == ImageFormat::Qoi ? 4 : 8;
                return std::pair{read_be32(head.data() + at), read_be32(head.data() + at + 4)};
            }
        default: break;
    }
    // Set-up has to succeed before the first libvips object is made.
    if (auto set_up = vips_bridge::ready(); !set_up) return std::move(set_up).error();
    try {
        switch (guess_format(head)) {
            case ImageFormat::Bmp:
            case ImageFormat::Ico:
            case ImageFormat::Dds:
            case ImageFormat::OpenExr: {
                // These load from memory only (no source loader), as `decode` loads them: the
                // size is then the one the decoder gives.
                auto bytes = read_file(path);
                if (!bytes) return std::move(bytes).error();
                // libvips does not copy the buffer, so `bytes` must outlive `image`; being
                // declared first, it is destroyed last.
                const vips::VImage image = vips::VImage::new_from_buffer(
                    bytes->data(), bytes->size(), "", vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
                return std::pair{static_cast<std::uint32_t>(image.width()), static_cast<std::uint32_t>(image.height())};
            }
            default: break;
        }
        // Opening reads the header only; no pixel is decoded.
        // A source rather than a file name: brackets in a name would read as load options.
        const vips::VSource source = vips::VSource::new_from_file(path.c_str());
        // The loader call that receives the options also deletes them, so they serve exactly one
        // of the calls below.
        vips::VOption* options = vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL);
        // Each format goes straight to its loader: finding a loader by content first asks the
        // slide-scan reader, which among other things opens every file as a database. A TIFF
        // here is a photo or a camera raw file, not a slide.
        vips::VImage image;
        switch (guess_format(head)) {
            case ImageFormat::Jpeg: image = vips::VImage::jpegload_source(source, options); break;
            case ImageFormat::Png: image = vips::VImage::pngload_source(source, options); break;
            case ImageFormat::WebP: image = vips::VImage::webpload_source(source, options); break;
            case ImageFormat::Gif: image = vips::VImage::gifload_source(source, options); break;
            case ImageFormat::Avif:
            case ImageFormat::Heif: image = vips::VImage::heifload_source(source, options); break;
            case ImageFormat::Tiff: image = vips::VImage::tiffload_source(source, options); break;
            // Only HDR and PNM get this far; the earlier switches have dealt with the rest.
            default: image = vips::VImage::new_from_source(source, "", options); break;
        }
        return std::pair{static_cast<std::uint32_t>(image.width()), static_cast<std::uint32_t>(image.height())};
    } catch (const vips::VError& error) {
        return vips_bridge::error_of(error);
    }
}

}  // namespace tesvani::image_ops
