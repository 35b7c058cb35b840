/*
 * Resizes by copying one source pixel per output pixel, with no blending. The output size is
 * settled first, then one table of source indices per axis is built, so that the pixel loop does
 * only lookups and copies.
 */
#include "nn/inference/sample.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace tesvani::nn::inference::sample {
namespace {

// The negated comparison also sends a NaN to 1, and the upper clamp keeps the conversion to
// uint32_t in range.
uint32_t rounded_side(double value) {
    const double r = std::round(value);
    // A zero side would leave nothing to sample from later on.
    if (!(r >= 1.0)) return 1;
    if (r > double(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
    return uint32_t(r);
}

std::vector<uint32_t> source_indices(uint32_t source, uint32_t target) {
    std::vector<uint32_t> index(target);
    const double scale = double(source) / double(target);
    for (uint32_t i = 0; i < target; ++i) {
        // Samples at pixel centres: 4 to 2 has scale 2 and takes columns 1 and 3, while 2 to 4
        // takes 0, 0, 1, 1. The minimum guards the last index against rounding. `source` must be
        // at least 1, or `source - 1` wraps.
        index[i] = std::min<uint32_t>(uint32_t(std::floor((i + 0.5) * scale)), source - 1);
    }
    return index;
}

}  // namespace

std::pair<uint32_t, uint32_t> output_size(SampleMode mode, uint32_t width, uint32_t height,
                                          uint32_t target_width, uint32_t target_height) {
    if (mode == SampleMode::Exact || width == 0 || height == 0) return {target_width, target_height};
    const bool relatively_wider =
        double(width) / double(height) > double(target_width) / double(target_height);
    // Fit takes the target width when the image is relatively wider than the box, Cover when it is
    // not. For 200 x 100 and a 100 x 100 box, Fit gives 100 x 50 and Cover 200 x 100.
    const bool width_bound = (mode == SampleMode::Fit) == relatively_wider;
    if (width_bound) {
        return {target_width, rounded_side(double(target_width) / width * height)};
    }
    return {rounded_side(double(target_height) / height * width), target_height};
}

RgbImage resize(const RgbImage& image, uint32_t target_width, uint32_t target_height,
                SampleMode mode) {
    if (image.width == target_width && image.height == target_height) return image;
    const auto [out_w, out_h] = output_size(mode, image.width, image.height, target_width, target_height);
    // The size can stay the same although the target differs, as in the Cover example above.
    if ((out_w == image.width && out_h == image.height) || image.empty()) return image;
    const auto xs = source_indices(image.width, out_w);
    const auto ys = source_indices(image.height, out_h);
    RgbImage out = RgbImage::black(out_w, out_h);
    for (uint32_t y = 0; y < out_h; ++y) {
        const uint8_t* row = image.at(0, ys[y]);
        uint8_t* dst = out.at(0, y);
        for (uint32_t x = 0; x < out_w; ++x) {
            const uint8_t* src = row + size_t(xs[x]) * 3;
            dst[0] = src[0];
            dst[1] = src[1];
            dst[2] = src[2];
            dst += 3;
        }
    }
    return out;
}

}  // namespace tesvani::nn::inference::sample
