#pragma once

#include "nn/rgb_image.h"

#include <cstdint>
#include <utility>

namespace tesvani::nn::inference::sample {

//! How `resize` picks the output size.
enum class SampleMode {
    Fit,    // inside the target, aspect ratio kept
    Exact,  // exactly the target
    Cover,  // covering the target, aspect ratio kept
};

//! The output size for an image of `width` x `height` and a target box, by the mode.
//! Quotients in double precision, the scaled side rounded half away from zero (at least 1).
std::pair<uint32_t, uint32_t> output_size(SampleMode mode, uint32_t width, uint32_t height,
                                          uint32_t target_width, uint32_t target_height);

//! Resamples by nearest sampling (output column i takes source column floor((i + 0.5) w / w'))
//! to the size `output_size` gives; a copy when the size does not change.
RgbImage resize(const RgbImage& image, uint32_t target_width, uint32_t target_height,
                SampleMode mode);

}  // namespace tesvani::nn::inference::sample
