#include "nn/image_feature_extract.h"

#include "nn/inference/architectures.h"

namespace tesvani::nn::image_feature_extract {

using inference::engine::ort_inference::OrtEngine;

FeatureExtract FeatureExtract::create(const inference::engine::ort_inference::ModelSource& model) {
    auto config = inference::architectures::load_model_config(
        {inference::architectures::ModelKind::FeatureExtractNet, {}});
    return FeatureExtract(std::make_unique<OrtEngine>(OrtEngine::create(std::move(config), model)));
}

FeatureExtract::FeatureExtract(std::unique_ptr<inference::engine::InferenceEngineTrait> engine)
    : engine_(std::move(engine)) {}

utils::Result<std::vector<float>> FeatureExtract::extract_features(const RgbImage& image) const {
    return engine_->extract_features(image);
}

}  // namespace tesvani::nn::image_feature_extract
