/*
 * Works out the target size for a resize mode and box, and resamples 8-bit pictures one row at a
 * time, so a caller need not hold the whole source. `RowResize::create` settles the size and
 * chooses between collecting rows unchanged and feeding a resampler; rows are then pushed from top
 * to bottom, and `finish` hands over the result. `resize_image_opts` drives the same steps for a
 * picture already in memory.
 */
#include "image_ops/resize.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tesvani::image_ops {
namespace {

constexpr double U32_MAX = 4294967295.0;

// Rounds halves away from zero and saturates into unsigned 32 bits.
std::uint32_t round_sat(double v) {
    // Written as a negated comparison so that NaN, as from 0/0 with an empty side, also gives 0.
    if (!(v > 0.0)) return 0;
    const double r = std::round(v);
    if (r >= U32_MAX) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(r);
}

std::uint32_t round_sat_f(float v) {
    if (!(v > 0.0f)) return 0;
    const float r = std::round(v);
    // A float cannot hold 4294967295, which rounds up to 2^32, so the limit is 2^32 itself; any
    // smaller float converts without overflow.
    if (r >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(r);
}

// The height follows the width actually used: 400x300 with `box_w` 200 gives 200x150, and with
// `box_w` 800 and `no_enlarge` it stays 400x300.
TargetSize fixed_width(std::uint32_t w, std::uint32_t h, std::uint32_t box_w, bool no_enlarge) {
    const std::uint32_t t = no_enlarge ? std::min(box_w, w) : box_w;
    return {t, round_sat_f(static_cast<float>(t) * static_cast<float>(h) / static_cast<float>(w)), 0, 0};
}

TargetSize fixed_height(std::uint32_t w, std::uint32_t h, std::uint32_t box_h, bool no_enlarge) {
    const std::uint32_t t = no_enlarge ? std::min(box_h, h) : box_h;
    return {round_sat_f(static_cast<float>(t) * static_cast<float>(w) / static_cast<float>(h)), t, 0, 0};
}

// For 4000x3000 in a 1000x1000 box, fit gives 1000x750 with y = 125, and fill gives 1333x1000 with
// both offsets 0. A very narrow picture can round to a side of 0, as 1x3000 does in that box,
// which `stored_fit` checks for.
TargetSize fit_or_fill(std::uint32_t w, std::uint32_t h, std::uint32_t box_w, std::uint32_t box_h, bool fill) {
    const double source_ratio = static_cast<double>(w) / h;
    const double box_ratio = static_cast<double>(box_w) / box_h;
    // The wider shape is limited by the box's width when fitting but by its height when filling,
    // so `fill` flips the choice.
    const bool width_bound = (source_ratio > box_ratio) != fill;
    TargetSize size;
    if (width_bound) {
        size.width = box_w;
        size.height = round_sat(static_cast<double>(box_w) / w * h);
    } else {
        size.height = box_h;
        size.width = round_sat(static_cast<double>(box_h) / h * w);
    }
    // The comparison keeps the unsigned subtraction from wrapping when the picture is larger than
    // the box.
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
            // The number of rows beyond the box, 0 when the height fits: height 750 with `box_h`
            // 500 gives 250.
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

utils::Result<RowResize> RowResize::create(std::uint32_t width, std::uint32_t height, PixelLayout layout,
                                           std::uint32_t box_width, std::uint32_t box_height, ResizeMode mode,
                                           std::uint8_t filter, bool no_enlarge) {
    if (layout != PixelLayout::L8 && layout != PixelLayout::La8 && layout != PixelLayout::Rgb8 &&
        layout != PixelLayout::Rgba8) {
        return utils::Error("rows are resized in 8-bit layouts only");
    }
    RowResize out;
    out.width_ = width;
    out.layout_ = layout;
    // A source that already has the box's size is kept whatever the mode, without asking
    // `get_size`.
    const bool same = width == box_width && height == box_height;
    out.size_ = same ? TargetSize{width, height, 0, 0} : get_size(mode, width, height, box_width, box_height, no_enlarge);
    // Returning here leaves `rows_` empty, which is how `push` and `finish` know to collect the
    // rows as they are.
    if (out.size_.width == width && out.size_.height == height) {
        out.kept_.width = width;
        out.kept_.height = height;
        out.kept_.layout = layout;
        out.kept_.data.reserve(std::size_t{width} * height * channel_count(layout));
        return out;
    }
    namespace rs = image_merge::resample;
    // Filter 0 is Box and any value other than 0 or 2 is Triangle. For 2, Mitchell is used only if
    // both sides grow, as from 400x300 to 800x600; otherwise it is Lanczos3.
    rs::Filter kernel = rs::Filter::Triangle;
    if (filter == 0) {
        kernel = rs::Filter::Box;
    } else if (filter == 2) {
        kernel = out.size_.width > width && out.size_.height > height ? rs::Filter::Mitchell : rs::Filter::Lanczos3;
    }
    // Grey pictures are resampled on their one channel and spread afterwards: the same bytes as
    // spreading first, for a third of the work.
    const std::uint32_t channels = layout == PixelLayout::Rgba8 ? 4 : layout == PixelLayout::Rgb8 ? 3 : 1;
    if (layout == PixelLayout::La8) out.grey_.resize(width);
    out.rows_ = rs::Rows::create(width, height, channels, out.size_.width, out.size_.height, kernel, rs::Support::Fixed);
    if (!out.rows_) return utils::Error(fmt::format("cannot allocate a {}x{} image", out.size_.width, out.size_.height));
    return out;
}

// `row` must hold `width_` pixels in the layout given to `create`, since its length is not
// checked.
void RowResize::push(const std::uint8_t* row) {
    if (!rows_) {
        kept_.data.insert(kept_.data.end(), row, row + std::size_t{width_} * channel_count(layout_));
        return;
    }
    if (layout_ == PixelLayout::La8) {
        // Takes the first byte of each pair, so the alpha of a resampled La8 picture is dropped.
        for (std::uint32_t x = 0; x < width_; ++x) grey_[x] = row[2 * x];
        row = grey_.data();
    }
    rows_->push(row);
}

// Call once, after the last row: the collected picture is moved out. That picture keeps its
// layout, while resampled grey comes back as RGB.
Image RowResize::finish() {
    if (!rows_) return std::move(kept_);
    Image out;
    out.width = size_.width;
    out.height = size_.height;
    const bool grey = layout_ == PixelLayout::L8 || layout_ == PixelLayout::La8;
    out.layout = layout_ == PixelLayout::Rgba8 ? PixelLayout::Rgba8 : grey ? PixelLayout::L8 : PixelLayout::Rgb8;
    out.data = rows_->finish();
    return grey ? to_rgb8(out) : out;
}

utils::Result<Image> resize_image_opts(const Image& image, std::uint32_t box_width, std::uint32_t box_height,
                                       ResizeMode mode, std::uint8_t filter, bool no_enlarge) {
    // Both early returns give a copy in the original layout, so deeper samples are reduced to 8
    // bits only when the size really changes.
    if (image.width == box_width && image.height == box_height) return image;
    const TargetSize size = get_size(mode, image.width, image.height, box_width, box_height, no_enlarge);
    if (size.width == image.width && size.height == image.height) return image;
    // Deeper samples go to 8-bit RGB first.
    const bool eight_bit = image.layout == PixelLayout::L8 || image.layout == PixelLayout::La8 ||
                           image.layout == PixelLayout::Rgb8 || image.layout == PixelLayout::Rgba8;
    Image converted;
    if (!eight_bit) converted = to_rgb8(image);
    // Refers to `converted` rather than copying it, so that image has to live until the last row
    // is pushed.
    const Image& source = eight_bit ? image : converted;
    auto rows = RowResize::create(source.width, source.height, source.layout, box_width, box_height, mode, filter,
                                  no_enlarge);
    if (!rows) return std::move(rows).error();
    const std::size_t stride = std::size_t{source.width} * source.pixel_bytes();
    for (std::uint32_t y = 0; y < source.height; ++y) rows->push(source.data.data() + y * stride);
    return rows->finish();
}

}  // namespace tesvani::image_ops
