#include "image_ops/open_fit.h"

#include "image_meta/exif.h"
#include "image_ops/decode.h"
#include "image_ops/orientation.h"
#include "image_ops/resize.h"
#include "image_ops/vips_bridge.h"

#include <fmt/core.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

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

utils::Result<std::optional<Image>> open_fit(const std::filesystem::path& path, std::uint32_t box) {
    auto head = read_head(path);
    if (!head) return std::move(head).error();
    if (!can_open_fit(*head)) return std::optional<Image>{};
    const std::uint32_t orientation = orientation_of(path);
    // Orientations 5 to 8 store the picture on its side: the target is turned the same way.
    const bool turned = orientation >= 5;
    try {
        // A source rather than a file name: brackets in a name would read as load options.
        // Opening reads the header only.
        vips::VImage header = vips::VImage::new_from_source(
            vips::VSource::new_from_file(path.c_str()), "",
            vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
        const auto width = static_cast<std::uint32_t>(header.width());
        const auto height = static_cast<std::uint32_t>(header.height());
        if (auto checked = check_declared_size(width, height); !checked) return std::move(checked).error();
        const TargetSize fit = turned ? get_size(ResizeMode::Fit, height, width, box, box, true)
                                      : get_size(ResizeMode::Fit, width, height, box, box, true);
        if (fit.width == 0 || fit.height == 0) return utils::Error("the picture is too narrow for the box");
        const std::uint32_t stored_width = turned ? fit.height : fit.width;
        const std::uint32_t stored_height = turned ? fit.width : fit.height;

        vips::VImage thumb = vips::VImage::thumbnail_source(
            vips::VSource::new_from_file(path.c_str()), static_cast<int>(stored_width),
            vips::VImage::option()
                ->set("height", static_cast<int>(stored_height))
                ->set("size", VIPS_SIZE_FORCE)
                ->set("no_rotate", true)
                // Given to the loader: the operation's own setting does not reach it.
                ->set("option_string", "fail_on=error"));
        // With several worker threads libvips can lose a loader error raised in one of them and
        // hand back a half-grey picture; one thread makes a truncated file fail every time.
        thumb.set(VIPS_META_CONCURRENCY, 1);
        auto image = vips_bridge::to_image(thumb);
        if (!image) return std::move(image).error();
        if (orientation == 1) return std::optional<Image>(std::move(*image));
        return std::optional<Image>(apply_orientation(*image, orientation));
    } catch (const vips::VError& error) {
        return vips_bridge::error_of(error);
    }
}

}  // namespace tesvani::image_ops
