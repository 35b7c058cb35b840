#pragma once

#include "nn/inference/engine/ort_inference.h"

#include <memory>
#include <vector>

namespace tesvani::nn::image_feature_extract {

//! The image-feature model: a photo to 384 values (as the model gives them, not normalised).
class FeatureExtract {
public:
    //! Builds the engine from the model; a model that fails to load leaves an engine whose every
    //! call fails.
    static FeatureExtract create(const inference::engine::ort_inference::ModelSource& model);
    //! Builds the engine from the built-in model file of the model folders; without the file
    //! every call fails.
    static FeatureExtract create();

    explicit FeatureExtract(std::unique_ptr<inference::engine::InferenceEngineTrait> engine);

    //! The first output of the model for the image, flattened. Thread-safe.
    utils::Result<std::vector<float>> extract_features(const RgbImage& image) const;

private:
    std::unique_ptr<inference::engine::InferenceEngineTrait> engine_;
};

}  // namespace tesvani::nn::image_feature_extract
