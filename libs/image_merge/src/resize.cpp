/*
 * Scales a picture with a Lanczos3 filter to a requested box and blends one picture onto another
 * by alpha. The two fixed-side functions derive the missing side from the aspect ratio and hand
 * over to resize, which picks a scaled size, checks it, resamples, and pastes the result onto a
 * blank box through composite. Sizes are computed in float and brought back to integers by
 * ceil_saturated.
 */
#include "image_merge/resize.h"

#include "image_merge/resample.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tesvani::image_merge::resize {

// Rounds up, so 66.1 gives 67. The negated test also sends NaN to 0, and the limit is tested
// before the cast because converting a float of 2^32 or more to 32 bits is undefined.
std::uint32_t ceil_saturated(float value) {
    if (!(value > 0.0f)) return 0;
    const float up = std::ceil(value);
    if (up >= 4294967296.0f) return 4294967295u;
    return static_cast<std::uint32_t>(up);
}

// Both pictures need at least three channels. The offset may be negative: with x = -50, a source
// 200 wide and a target 100 wide, target columns 0 to 99 take source columns 50 to 149. Without
// overlap the loops do not run.
void composite(Picture& target, const Picture& source, std::int64_t x, std::int64_t y) {
    const std::int64_t x0 = std::max<std::int64_t>(0, x);
    const std::int64_t y0 = std::max<std::int64_t>(0, y);
    const std::int64_t x1 = std::min<std::int64_t>(target.width, x + source.width);
    const std::int64_t y1 = std::min<std::int64_t>(target.height, y + source.height);
    const std::uint32_t tc = target.channels;
    const std::uint32_t sc = source.channels;
    for (std::int64_t ty = y0; ty < y1; ++ty) {
        for (std::int64_t tx = x0; tx < x1; ++tx) {
            const std::uint8_t* s = source.data.data() + ((ty - y) * source.width + (tx - x)) * sc;
            std::uint8_t* d = target.data.data() + (ty * target.width + tx) * tc;
            const std::uint8_t sa = sc == 4 ? s[3] : 255;
            const std::uint8_t da = tc == 4 ? d[3] : 255;
            if (sa == 0) continue;
            if (sa == 255 || da == 0) {
                // Opaque sources replace; onto a transparent target the blend is the source itself.
                std::memcpy(d, s, 3);
                if (tc == 4) d[3] = sa;
                continue;
            }
            // Colours are not premultiplied, so the weighted sum is divided by the combined alpha,
            // which is above 0 because sa is not 0 here. Source 200 at alpha 128 over an opaque
            // 100 gives about 150.2, stored as 150.
            const double as = sa / 255.0, ad = da / 255.0;
            const double a = as + ad - as * ad;
            for (int c = 0; c < 3; ++c) {
                const double v = (s[c] / 255.0 * as + d[c] / 255.0 * ad * (1.0 - as)) / a;
                // The small addend keeps a product that lands just under a whole number from being
                // floored one step too low.
                d[c] = static_cast<std::uint8_t>(std::clamp(std::floor(v * 255.0 + 1e-9), 0.0, 255.0));
            }
            if (tc == 4) d[3] = static_cast<std::uint8_t>(std::clamp(std::floor(a * 255.0 + 1e-9), 0.0, 255.0));
        }
    }
}

Expected<Picture> resize(Picture picture, std::uint32_t width, std::uint32_t height, bool cover) {
    if (width == 0 || height == 0) return GridError(GridError::Kind::SizeError);
    const float sw = static_cast<float>(picture.width), sh = static_cast<float>(picture.height);
    const float o = sw / sh;
    const float t = static_cast<float>(width) / static_cast<float>(height);
    std::uint32_t scaled_w, scaled_h;
    // For a 400x200 picture and a 100x100 box, covering gives 200x100 and fitting gives 100x50.
    if (cover) {
        if (o <= t) {
            scaled_w = width;
            scaled_h = ceil_saturated(static_cast<float>(width) / sw * sh);
        } else {
            scaled_w = ceil_saturated(static_cast<float>(height) / sh * sw);
            scaled_h = height;
        }
    } else if (o <= t) {
        scaled_w = ceil_saturated(o * static_cast<float>(height));
        scaled_h = height;
    } else {
        scaled_w = width;
        scaled_h = ceil_saturated(static_cast<float>(width) / o);
    }
    const std::uint64_t box_pixels = std::uint64_t{width} * height;
    const std::uint64_t scaled_pixels = std::uint64_t{scaled_w} * scaled_h;
    // The scaled size needs its own check: covering a 100x100 box with a 10000x1 picture asks for
    // 1000000x100 pixels.
    if (box_pixels > MAX_PICTURE_PIXELS || scaled_pixels > MAX_PICTURE_PIXELS) {
        return GridError(GridError::Kind::ResizeError,
                         fmt::format("a picture of {}x{} pixels is too large", scaled_w, scaled_h));
    }
    auto pixels = resample::resample(picture.data.data(), picture.width, picture.height, picture.channels, scaled_w,
                                     scaled_h, resample::Filter::Lanczos3, resample::Support::Widened);
    if (!pixels) {
        return GridError(GridError::Kind::ResizeError,
                         fmt::format("cannot allocate a picture of {}x{} pixels", scaled_w, scaled_h));
    }
    Picture scaled{scaled_w, scaled_h, picture.channels, std::move(*pixels)};
    picture = Picture{};  // the unscaled picture is released once its copy exists
    if (!cover && scaled_w == width && scaled_h == height) return scaled;
    Picture box = Picture::blank(width, height, scaled.channels);
    if (cover) {
        // The surplus is cropped from both sides, an odd pixel going to the far one: 201 down to
        // 100 drops 50 left and 51 right. The comparison keeps the unsigned subtraction from
        // wrapping.
        const std::int64_t x = scaled_w > width ? (scaled_w - width) / 2 : 0;
        const std::int64_t y = scaled_h > height ? (scaled_h - height) / 2 : 0;
        composite(box, scaled, -x, -y);
    } else {
        composite(box, scaled, (width - scaled_w) / 2, (height - scaled_h) / 2);
    }
    return box;
}

Expected<Picture> resize_fixed_width(Picture picture, std::uint32_t width) {
    if (width == 0) return GridError(GridError::Kind::SizeError);
    // A 300x200 picture at width 100 gives 66.7, hence 67 rows; covering 100x67 then scales to
    // 101x67 and crops one column. A picture of height 0 yields 0, which resize answers with
    // SizeError.
    const std::uint32_t height = ceil_saturated(static_cast<float>(width) * static_cast<float>(picture.height) /
                                                static_cast<float>(picture.width));
    return resize(std::move(picture), width, height, true);
}

Expected<Picture> resize_fixed_height(Picture picture, std::uint32_t height) {
    if (height == 0) return GridError(GridError::Kind::SizeError);
    const std::uint32_t width = ceil_saturated(static_cast<float>(height) * static_cast<float>(picture.width) /
                                               static_cast<float>(picture.height));
    return resize(std::move(picture), width, height, true);
}

}  // namespace tesvani::image_merge::resize
