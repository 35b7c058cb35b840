#pragma once

#include "nn/inference/pipeline/transform_data.h"

#include <cstdint>
#include <optional>

// The two resize steps; both work on images only.
namespace tesvani::nn::inference::pipeline::image_preprocess {

//! Resize to exactly width x height; the aspect ratio is not kept.
struct ResizeRGBImage {
    uint64_t width = 0;
    uint64_t height = 0;

    tesvani::utils::Result<TransformData> transform(TransformData data) const;
};

//! Nearly square images (side ratio >= threshold, 0.9 when absent) are scaled to cover the
//! target and centre-cropped; others are fitted inside and the canvas is tiled (`repeat`),
//! filled with a grey level (`pad_colour`) or padded with the edge colours.
struct ResizeImageAdaptive {
    std::optional<float> threshold;
    uint64_t width = 0;
    uint64_t height = 0;
    std::optional<uint8_t> pad_colour;
    bool repeat = false;

    tesvani::utils::Result<TransformData> transform(TransformData data) const;
};

}  // namespace tesvani::nn::inference::pipeline::image_preprocess
