#include "image_ops/open_fit.h"

#include "image_meta/exif.h"
#include "image_ops/decode.h"
#include "image_ops/jpeg_shrink.h"
#include "image_ops/orientation.h"
#include "image_ops/resize.h"
#include "image_ops/vips_bridge.h"
#include "image_raw/image_raw.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

namespace tesvani::image_ops {
namespace {

// The leading bytes that tell the format; fewer when the file is shorter.
utils::Result<std::vector<std::uint8_t>> read_head(const std::filesystem::path& path, std::size_t size = 32) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return utils::Error(fmt::format("{} (os error {})", std::strerror(errno), errno));
    std::vector<std::uint8_t> head(size);
    head.resize(std::fread(head.data(), 1, head.size(), file.get()));
    return head;
}

std::uint32_t orientation_of(const std::filesystem::path& path) {
    const auto exif = image_meta::exif::ExifReader::from_file(path.string());
    const auto value = exif ? exif->orientation() : std::nullopt;
    return value && *value >= 2 && *value <= 8 ? *value : 1;
}

}  // namespace

bool can_open_fit(std::span<const std::uint8_t> head) {
    switch (guess_format(head)) {
        case ImageFormat::Jpeg:
        case ImageFormat::Png:
        case ImageFormat::WebP:
        case ImageFormat::Tiff: return true;
        default: return false;
    }
}

namespace {

// The size the picture is stored at for a fit into the box: orientations 5 to 8 store it on its
// side, so the target is turned the same way.
utils::Result<TargetSize> stored_fit(std::uint32_t width, std::uint32_t height, std::uint32_t box, bool turned) {
    if (auto checked = check_declared_size(width, height); !checked) return std::move(checked).error();
    const TargetSize fit = turned ? get_size(ResizeMode::Fit, height, width, box, box, true)
                                  : get_size(ResizeMode::Fit, width, height, box, box, true);
    if (fit.width == 0 || fit.height == 0) return utils::Error("the picture is too narrow for the box");
    TargetSize stored = fit;
    if (turned) std::swap(stored.width, stored.height);
    return stored;
}

// The largest reduction while decoding that leaves at least a factor of two to the final
// resize, which smooths what the block reduction sharpens.
std::uint32_t jpeg_shrink_for(std::uint32_t width, std::uint32_t height, const TargetSize& target) {
    const double factor = std::min(static_cast<double>(width) / target.width,
                                   static_cast<double>(height) / target.height);
    for (const std::uint32_t shrink : {8U, 4U, 2U}) {
        if (factor >= 2.0 * shrink) return shrink;
    }
    return 1;
}

utils::Result<Image> fitted(vips::VImage picture, const TargetSize& target) {
    vips::VImage thumb = picture.thumbnail_image(
        static_cast<int>(target.width),
        vips::VImage::option()
            ->set("height", static_cast<int>(target.height))
            ->set("size", VIPS_SIZE_FORCE)
            ->set("no_rotate", true));
    // The picture is in memory and small: worker threads would cost more than they share.
    thumb.set(VIPS_META_CONCURRENCY, 1);
    return vips_bridge::to_image(thumb);
}

// Plain JPEG photos: libjpeg reads the file through a large buffer and reduces while decoding;
// libvips only makes the final, small resize. None for JPEGs of other kinds.
utils::Result<std::optional<Image>> open_plain_jpeg(const std::filesystem::path& path, std::uint32_t box,
                                                    bool turned) {
    auto reader = jpeg_shrink::Reader::open(path);
    if (!reader) return std::move(reader).error();
    if (!*reader) return std::optional<Image>{};
    auto target = stored_fit((*reader)->width(), (*reader)->height(), box, turned);
    if (!target) return std::move(target).error();
    auto decoded = (*reader)->decode(jpeg_shrink_for((*reader)->width(), (*reader)->height(), *target));
    if (!decoded) return std::move(decoded).error();
    if (decoded->width == target->width && decoded->height == target->height) return std::optional(std::move(*decoded));
    auto image = fitted(vips_bridge::borrow(*decoded), *target);
    if (!image) return std::move(image).error();
    return std::optional(std::move(*image));
}

// The stored picture of the file resized to exactly `width` x `height`, shrinking while the
// loader decodes where the format allows. Lazy: nothing is decoded yet.
vips::VImage thumbnail_of(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height) {
    return vips::VImage::thumbnail_source(vips::VSource::new_from_file(path.c_str()), static_cast<int>(width),
                                          vips::VImage::option()
                                              ->set("height", static_cast<int>(height))
                                              ->set("size", VIPS_SIZE_FORCE)
                                              ->set("no_rotate", true)
                                              // Given to the loader: the operation's own setting does not reach it.
                                              ->set("option_string", "fail_on=error"));
}

}  // namespace

utils::Result<std::optional<Image>> open_fit(const std::filesystem::path& path, std::uint32_t box) {
    auto head = read_head(path);
    if (!head) return std::move(head).error();
    if (!can_open_fit(*head)) return std::optional<Image>{};
    if (auto set_up = vips_bridge::ready(); !set_up) return std::move(set_up).error();
    const std::uint32_t orientation = orientation_of(path);
    const bool turned = orientation >= 5;
    const auto upright = [orientation](Image image) {
        if (orientation == 1) return std::optional<Image>(std::move(image));
        return std::optional<Image>(apply_orientation(image, orientation));
    };
    try {
        if (guess_format(*head) == ImageFormat::Jpeg) {
            auto plain = open_plain_jpeg(path, box, turned);
            if (!plain) return std::move(plain).error();
            if (*plain) return upright(std::move(**plain));
        }
        // A source rather than a file name: brackets in a name would read as load options.
        // Opening reads the header only.
        vips::VImage header = vips::VImage::new_from_source(
            vips::VSource::new_from_file(path.c_str()), "",
            vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
        auto target = stored_fit(static_cast<std::uint32_t>(header.width()),
                                 static_cast<std::uint32_t>(header.height()), box, turned);
        if (!target) return std::move(target).error();

        vips::VImage thumb = thumbnail_of(path, target->width, target->height);
        // With several worker threads libvips can lose a loader error raised in one of them and
        // hand back a half-grey picture; one thread makes a truncated file fail every time.
        thumb.set(VIPS_META_CONCURRENCY, 1);
        auto image = vips_bridge::to_image(thumb);
        if (!image) return std::move(image).error();
        return upright(std::move(*image));
    } catch (const vips::VError& error) {
        return vips_bridge::error_of(error);
    }
}

namespace {

constexpr std::uint64_t MIB = 1ull << 20;
// Line caches and buffers of a decode streamed through a resize.
constexpr std::uint64_t STREAM_BYTES = 16 * MIB;

// Whether the JPEG frame header within `head` is progressive (its decoder then keeps every
// coefficient of the picture); true when the header is not found there.
bool progressive_jpeg(std::span<const std::uint8_t> head) {
    std::size_t at = 2;
    while (at + 4 <= head.size()) {
        if (head[at] != 0xFF) return true;
        const std::uint8_t marker = head[at + 1];
        if (marker == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            return marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
            at += 2;
            continue;
        }
        at += 2 + ((std::size_t{head[at + 2]} << 8) | head[at + 3]);
    }
    return true;
}

}  // namespace

utils::Result<ScaledSource> probe_scaled(const std::filesystem::path& path) {
    if (image_raw::is_raw(path)) return utils::Error("camera raw files are decoded whole");
    auto head = read_head(path, 64 * 1024);
    if (!head) return std::move(head).error();
    auto size = read_dimensions(path, *head);
    if (!size) return std::move(size).error();
    if (auto checked = check_declared_size(size->first, size->second); !checked) return std::move(checked).error();
    ScaledSource source;
    source.format = guess_format(*head);
    std::error_code ec;
    source.file_bytes = std::filesystem::file_size(path, ec);
    if (ec) source.file_bytes = 0;
    source.scalable = true;
    switch (source.format) {
        case ImageFormat::Jpeg:
            source.pixel_bytes = 3;
            source.held_whole = progressive_jpeg(*head);
            break;
        case ImageFormat::Png:
            if (head->size() > 28) {
                // IHDR: bit depth, colour type, ..., interlace method.
                const std::uint8_t depth = (*head)[24];
                const std::uint8_t colour = (*head)[25];
                const std::uint32_t channels = colour == 0 ? 1 : colour == 2 ? 3 : colour == 4 ? 2 : 4;
                source.pixel_bytes = channels * (depth == 16 ? 2 : 1);
                source.held_whole = (*head)[28] != 0;
            } else {
                source.pixel_bytes = 8;
                source.held_whole = true;
            }
            break;
        case ImageFormat::WebP: source.pixel_bytes = 4; break;
        case ImageFormat::Heif: source.pixel_bytes = 4; break;
        case ImageFormat::Tiff: source.pixel_bytes = 8; break;
        default:
            // Decoded whole by `image_open`, in layouts up to four float samples.
            source.pixel_bytes = 16;
            source.scalable = false;
            break;
    }
    // The HEIF decoder turns the picture itself, as `image_open` relies on.
    source.orientation = source.format == ImageFormat::Heif ? 1 : orientation_of(path);
    const bool turned = source.orientation >= 5;
    source.width = turned ? size->second : size->first;
    source.height = turned ? size->first : size->second;
    return source;
}

std::uint64_t scaled_decode_bytes(const ScaledSource& source, std::uint32_t width, std::uint32_t height) {
    const std::uint64_t full = std::uint64_t{source.width} * source.height;
    const std::uint64_t out = std::uint64_t{width} * height;
    // The result, and its turned copy.
    std::uint64_t bytes = out * source.pixel_bytes * (source.orientation >= 2 ? 2 : 1);
    // The whole file read, the whole picture decoded (and turned) before any resize.
    if (!source.scalable) return bytes + source.file_bytes + full * source.pixel_bytes * 2;
    bytes += STREAM_BYTES;
    switch (source.format) {
        case ImageFormat::Jpeg:
            // Coefficients of every component, at most 4:4:4.
            if (source.held_whole) bytes += full * 6;
            break;
        case ImageFormat::Png:
            if (source.held_whole) bytes += full * source.pixel_bytes;
            break;
        case ImageFormat::WebP: {
            // The file, and the picture decoded at the scale nearest the size from above.
            const double shrink = std::min(static_cast<double>(source.width) / std::max(width, 1U),
                                           static_cast<double>(source.height) / std::max(height, 1U));
            const auto loaded = shrink > 1 ? static_cast<std::uint64_t>(static_cast<double>(full) / (shrink * shrink)) + 1 : full;
            bytes += source.file_bytes + loaded * 4;
            break;
        }
        // The decoders of these give whole pictures: the file (HEIF) and the picture with its
        // planes as decoded.
        case ImageFormat::Heif: bytes += source.file_bytes + full * 6; break;
        default: bytes += full * source.pixel_bytes; break;
    }
    return bytes;
}

utils::Result<Image> open_scaled(const std::filesystem::path& path, const ScaledSource& source, std::uint32_t width,
                                 std::uint32_t height, std::uint32_t box_width, std::uint32_t box_height) {
    if (!source.scalable) return utils::Error("this format is decoded whole");
    if (width == 0 || height == 0) return utils::Error(fmt::format("cannot resize to {}x{} pixels", width, height));
    if (auto set_up = vips_bridge::ready(); !set_up) return std::move(set_up).error();
    // Orientations 5 to 8 store the picture on its side: the sizes are turned the same way.
    if (source.orientation >= 5) {
        std::swap(width, height);
        std::swap(box_width, box_height);
    }
    box_width = std::min(box_width, width);
    box_height = std::min(box_height, height);
    try {
        vips::VImage picture = thumbnail_of(path, width, height);
        if (box_width < width || box_height < height) {
            picture = picture.extract_area(static_cast<int>((width - box_width) / 2), static_cast<int>((height - box_height) / 2),
                                           static_cast<int>(box_width), static_cast<int>(box_height));
        }
        // One thread: see `open_fit`.
        picture.set(VIPS_META_CONCURRENCY, 1);
        auto image = vips_bridge::to_image(picture);
        if (!image) return std::move(image).error();
        if (source.orientation >= 2) return apply_orientation(*image, source.orientation);
        return std::move(*image);
    } catch (const vips::VError& error) {
        return vips_bridge::error_of(error);
    }
}

}  // namespace tesvani::image_ops
