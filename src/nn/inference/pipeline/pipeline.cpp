/*
 * Threads one value through the configured steps in order, each consuming the previous result, and
 * stops at the first error.
 */
#include "nn/inference/pipeline/pipeline.h"

namespace tesvani::nn::inference::pipeline {

static_assert(GenericTransform<image_preprocess::ResizeRGBImage>);
static_assert(GenericTransform<image_preprocess::ResizeImageAdaptive>);
static_assert(GenericTransform<tensor::Normalization>);
static_assert(GenericTransform<tensor::Transpose>);
static_assert(GenericTransform<tensor::ToArray>);
static_assert(GenericTransform<tensor::ToBgrArray>);
static_assert(GenericTransform<tensor::ToTensor>);

tesvani::utils::Result<FloatArray> TransformationPipeline::transform_image(const RgbImage& image) const {
    TransformData data = image;
    for (const auto& step : steps) {
        auto next = std::visit([&](const auto& s) { return s.transform(std::move(data)); }, step);
        if (!next) return std::move(next).error();
        data = std::move(*next);
    }
    // Converts a value that is still an image, for instance when `steps` is empty, and passes an
    // array through. After it the variant holds a FloatArray, which the `std::get` below relies
    // on.
    auto last = tensor::ToTensor{}.transform(std::move(data));
    if (!last) return std::move(last).error();
    return std::get<FloatArray>(std::move(*last));
}

}  // namespace tesvani::nn::inference::pipeline
