#pragma once

#include "nn/inference/pipeline/transform_data.h"

#include <array>
#include <cstddef>

// The array steps: conversion of the image to [1, 3, h, w], normalisation and axis reordering.
namespace tesvani::nn::inference::pipeline::tensor {

//! v -> (v / 255 - mean[c]) / std[c] (without the division when the flag is off), c = axis 1.
struct Normalization {
    std::array<float, 3> mean{};
    std::array<float, 3> std{};
    bool divide_by_255 = false;

    tesvani::utils::Result<TransformData> transform(TransformData data) const;
};

//! Output axis k is input axis axes[k]; the result is copied into row-major layout.
struct Transpose {
    std::array<size_t, 4> axes{0, 1, 2, 3};

    tesvani::utils::Result<TransformData> transform(TransformData data) const;
};

//! The image as [1, 3, h, w] floats 0 to 255 in R, G, B order; an array passes unchanged.
struct ToArray {
    tesvani::utils::Result<TransformData> transform(TransformData data) const;
};

//! As `ToArray` with the planes in B, G, R order.
struct ToBgrArray {
    tesvani::utils::Result<TransformData> transform(TransformData data) const;
};

//! Exactly as `ToArray`; the pipeline applies it last.
struct ToTensor {
    tesvani::utils::Result<TransformData> transform(TransformData data) const;
};

//! The [1, 3, h, w] array of an image, channel planes in the given order of R, G, B indices.
FloatArray image_to_array(const RgbImage& image, std::array<int, 3> channel_order);

}  // namespace tesvani::nn::inference::pipeline::tensor
