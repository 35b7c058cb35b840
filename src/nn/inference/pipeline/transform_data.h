#pragma once

#include "nn/inference/float_array.h"
#include "nn/rgb_image.h"
#include "utils/error.h"

#include <concepts>
#include <variant>

namespace tesvani::nn::inference::pipeline {

//! The value passed from step to step: an 8-bit RGB image or a 4-axis float array.
using TransformData = std::variant<RgbImage, FloatArray>;

//! One pre-processing step: consumes a value and gives the next, or a fixed error text.
template <typename T>
concept GenericTransform = requires(const T step, TransformData data) {
    { step.transform(std::move(data)) } -> std::same_as<tesvani::utils::Result<TransformData>>;
};

}  // namespace tesvani::nn::inference::pipeline
