#pragma once

#include <cstdint>
#include <optional>
#include <vector>

// A separable resampler over interleaved 8-bit pixels with one, three or four channels.
namespace tesvani::image_merge::resample {

//! Resampling kernels with their support radius: box 0.5, triangle 1, Mitchell 2, Lanczos-3 3.
enum class Filter : std::uint8_t { Box, Triangle, Mitchell, Lanczos3 };

//! How the kernel follows the scale factor.
enum class Support : std::uint8_t {
    Fixed,     // the kernel keeps its own support at every scale (samples a reduction)
    Widened,   // the support grows with the reduction factor (averages a reduction)
};

//! Resamples `width` x `height` pixels of `channels` (1, 3, or 4 with alpha premultiplied while
//! filtering) to `out_width` x `out_height`. Absent when the target cannot be allocated.
std::optional<std::vector<std::uint8_t>> resample(const std::uint8_t* pixels, std::uint32_t width,
                                                  std::uint32_t height, std::uint32_t channels,
                                                  std::uint32_t out_width, std::uint32_t out_height,
                                                  Filter filter, Support support);

}  // namespace tesvani::image_merge::resample
