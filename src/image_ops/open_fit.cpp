#include "image_ops/open_fit.h"

#include "image_meta/exif.h"
#include "image_ops/decode.h"
#include "image_ops/jpeg_shrink.h"
#include "image_ops/orientation.h"
#include "image_ops/resize.h"
#include "image_ops/vips_bridge.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

namespace tesvani::image_ops {
namespace {

// The leading bytes that tell the format; fewer when the file is shorter.
utils::Result<std::vector<std::uint8_t>> read_head(const std::filesystem::path& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return utils::Error(fmt::format("{} (os error {})", std::strerror(errno), errno));
    std::vector<std::uint8_t> head(32);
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

        vips::VImage thumb = vips::VImage::thumbnail_source(
            vips::VSource::new_from_file(path.c_str()), static_cast<int>(target->width),
            vips::VImage::option()
                ->set("height", static_cast<int>(target->height))
                ->set("size", VIPS_SIZE_FORCE)
                ->set("no_rotate", true)
                // Given to the loader: the operation's own setting does not reach it.
                ->set("option_string", "fail_on=error"));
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

}  // namespace tesvani::image_ops
