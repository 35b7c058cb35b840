#pragma once

#include "nn/inference/engine/ort_inference.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tesvani::nn::blur_detector {

//! The decision on one score row: class 0 "Sharp" or 1 "Blurred" and its softmax probability.
struct BlurVerdict {
    uint32_t class_index = 0;
    float probability = 0;
    std::string label;
};

//! Softmax of each row, then the arg-max of row 0 (a tie goes to the later class). Fails on an
//! array that is not two-dimensional, has no row or column, or whose first row is not finite.
utils::Result<BlurVerdict> process_output(const inference::FloatArray& scores);

//! The blur classifier.
class BlurDetectorNet {
public:
    //! Builds the engine from the model; a model that fails to load leaves an engine whose every
    //! call fails.
    static BlurDetectorNet create(const inference::engine::ort_inference::ModelSource& model);
    //! Builds the engine from the built-in model file of the model folders; without the file
    //! every call fails.
    static BlurDetectorNet create();

    explicit BlurDetectorNet(std::unique_ptr<inference::engine::InferenceEngineTrait> engine);

    //! The model's outputs for the image; fails with "图片宽高不能为0" on an empty image.
    utils::Result<std::vector<inference::FloatArray>> inference(const RgbImage& image) const;
    //! (blurred, probability of the winning class). Thread-safe.
    utils::Result<std::pair<bool, float>> is_blur(const RgbImage& image) const;

private:
    std::unique_ptr<inference::engine::InferenceEngineTrait> engine_;
};

}  // namespace tesvani::nn::blur_detector
