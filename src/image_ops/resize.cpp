#include "image_ops/resize.h"

#include <fmt/core.h>
#include <image_merge/resample.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tesvani::image_ops {
namespace {

constexpr double U32_MAX = 4294967295.0;

// Rounds halves away from zero and saturates into unsigned 32 bits.
std::uint32_t round_sat(double v) {
    if (!(v > 0.0)) return 0;
    const double r = std::round(v);
    if (r >= U32_MAX) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(r);
}

std::uint32_t round_sat_f(float v) {
    if (!(v > 0.0f)) return 0;
    const float r = std::round(v);
    if (r >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(r);
}

TargetSize fixed_width(std::uint32_t w, std::uint32_t h, std::uint32_t box_w, bool no_enlarge) {
    const std::uint32_t t = no_enlarge ? std::min(box_w, w) : box_w;
    return {t, round_sat_f(static_cast<float>(t) * static_cast<float>(h) / static_cast<float>(w)), 0, 0};
}

TargetSize fixed_height(std::uint32_t w, std::uint32_t h, std::uint32_t box_h, bool no_enlarge) {
    const std::uint32_t t = no_enlarge ? std::min(box_h, h) : box_h;
    return {round_sat_f(static_cast<float>(t) * static_cast<float>(w) / static_cast<float>(h)), t, 0, 0};
}

TargetSize fit_or_fill(std::uint32_t w, std::uint32_t h, std::uint32_t box_w, std::uint32_t box_h, bool fill) {
    const double source_ratio = static_cast<double>(w) / h;
    const double box_ratio = static_cast<double>(box_w) / box_h;
    const bool width_bound = (source_ratio > box_ratio) != fill;
    TargetSize size;
    if (width_bound) {
        size.width = box_w;
        size.height = round_sat(static_cast<double>(box_w) / w * h);
    } else {
        size.height = box_h;
        size.width = round_sat(static_cast<double>(box_h) / h * w);
    }
    size.x = box_w >= size.width ? (box_w - size.width) / 2 : 0;
    size.y = box_h >= size.height ? (box_h - size.height) / 2 : 0;
    return size;
}

}  // namespace

TargetSize get_size(ResizeMode mode, std::uint32_t w, std::uint32_t h, std::uint32_t box_w, std::uint32_t box_h,
                    bool no_enlarge) {
    switch (mode) {
        case ResizeMode::KeepSize: return {w, h, 0, 0};
        case ResizeMode::FixedWidth: return fixed_width(w, h, box_w, no_enlarge);
        case ResizeMode::FixedHeight: return fixed_height(w, h, box_h, no_enlarge);
        case ResizeMode::Exact:
        case ResizeMode::Stretch:
            if (no_enlarge && box_w > w && box_h > h) return {w, h, 0, 0};
            return {box_w, box_h, 0, 0};
        case ResizeMode::FixedWidthOverflow: {
            TargetSize size = fixed_width(w, h, box_w, no_enlarge);
            size.y = size.height - std::min(box_h, size.height);
            return size;
        }
        case ResizeMode::FixedHeightOverflow: {
            TargetSize size = fixed_height(w, h, box_h, no_enlarge);
            size.x = size.width - std::min(box_w, size.width);
            return size;
        }
        case ResizeMode::Clamp: return {std::min(w, box_w), std::min(h, box_h), 0, 0};
        case ResizeMode::Fit:
        case ResizeMode::Contain: return fit_or_fill(w, h, box_w, box_h, false);
        case ResizeMode::Fill:
        case ResizeMode::Cover: return fit_or_fill(w, h, box_w, box_h, true);
        case ResizeMode::Percent: {
            const float p = static_cast<float>(box_w % 100) * 0.01f;
            return {round_sat_f(p * static_cast<float>(w)), round_sat_f(p * static_cast<float>(h)), 0, 0};
        }
    }
    return {w, h, 0, 0};
}

utils::Result<Image> resize_image_opts(const Image& image, std::uint32_t box_width, std::uint32_t box_height,
                                       ResizeMode mode, std::uint8_t filter, bool no_enlarge) {
    if (image.width == box_width && image.height == box_height) return image;
    const TargetSize size = get_size(mode, image.width, image.height, box_width, box_height, no_enlarge);
    if (size.width == image.width && size.height == image.height) return image;

    namespace rs = image_merge::resample;
    rs::Filter kernel = rs::Filter::Triangle;
    if (filter == 0) {
        kernel = rs::Filter::Box;
    } else if (filter == 2) {
        kernel = size.width > image.width && size.height > image.height ? rs::Filter::Mitchell : rs::Filter::Lanczos3;
    }
    const bool rgba = image.layout == PixelLayout::Rgba8;
    // Grey pictures are resampled on their one channel and spread afterwards: the same bytes as
    // spreading first, for a third of the work.
    const bool grey = image.layout == PixelLayout::L8 || image.layout == PixelLayout::La8;
    Image converted;
    if (image.layout == PixelLayout::La8) {
        converted.data.resize(std::size_t{image.width} * image.height);
        for (std::size_t i = 0; i < converted.data.size(); ++i) converted.data[i] = image.data[2 * i];
    } else if (!grey && !rgba && image.layout != PixelLayout::Rgb8) {
        converted = to_rgb8(image);
    }
    const std::uint8_t* source = converted.data.empty() ? image.data.data() : converted.data.data();
    const std::uint32_t channels = rgba ? 4 : grey ? 1 : 3;
    auto pixels = rs::resample(source, image.width, image.height, channels, size.width, size.height, kernel,
                               rs::Support::Fixed);
    if (!pixels) {
        return utils::Error(
            fmt::format("cannot allocate a {}x{} image", size.width, size.height));
    }
    Image out;
    out.width = size.width;
    out.height = size.height;
    out.layout = rgba ? PixelLayout::Rgba8 : grey ? PixelLayout::L8 : PixelLayout::Rgb8;
    out.data = std::move(*pixels);
    return grey ? to_rgb8(out) : out;
}

}  // namespace tesvani::image_ops
