#pragma once

#include "nn/inference/float_array.h"
#include "nn/rgb_image.h"
#include "utils/error.h"

#include <vector>

namespace tesvani::nn::inference::engine {

//! The model engine interface. All operations are read only: one engine may serve several
//! threads at once.
class InferenceEngineTrait {
public:
    virtual ~InferenceEngineTrait() = default;

    //! The first float output of one image, flattened in row-major order.
    virtual utils::Result<std::vector<float>> extract_features(const RgbImage& image) const = 0;
    //! Every float output of one image, in request order.
    virtual utils::Result<std::vector<FloatArray>> inference(const RgbImage& image) const = 0;
    //! One flat feature list per image, in image order.
    virtual utils::Result<std::vector<std::vector<float>>> batch_extract_features(
        const std::vector<RgbImage>& images) const = 0;
    //! One array per image (the output without its batch axis), in image order.
    virtual utils::Result<std::vector<FloatArray>> batch_inference(
        const std::vector<RgbImage>& images) const = 0;
};

}  // namespace tesvani::nn::inference::engine
