#pragma once

#include "nn/inference/pipeline/image_preprocess.h"
#include "nn/inference/pipeline/tensor.h"
#include "nn/inference/pipeline/transform_data.h"

#include <variant>
#include <vector>

namespace tesvani::nn::inference::pipeline {

//! One configured pre-processing step; the variant index is its tag (0 to 6).
using TransformStep =
    std::variant<image_preprocess::ResizeRGBImage, image_preprocess::ResizeImageAdaptive,
                 tensor::Normalization, tensor::Transpose, tensor::ToArray, tensor::ToBgrArray,
                 tensor::ToTensor>;

//! The ordered steps that turn an image into a model input.
struct TransformationPipeline {
    std::vector<TransformStep> steps;

    //! Runs the steps on a copy of `image`, then the tensor step once more; the error is the
    //! text of the first failing step. Read only: one pipeline may serve several threads.
    tesvani::utils::Result<FloatArray> transform_image(const RgbImage& image) const;
};

}  // namespace tesvani::nn::inference::pipeline
