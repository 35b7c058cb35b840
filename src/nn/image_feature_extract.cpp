/*
 * Connects the image-feature model to the shared ONNX engine. Both create functions pair the
 * FeatureExtractNet configuration with an OrtEngine, and extract_features hands the photo to that
 * engine. Load failures are logged rather than returned, so they reach a caller as the error of a
 * later extract_features call.
 */
#include "nn/image_feature_extract.h"

#include "nn/builtin_models.h"
#include "nn/inference/architectures.h"
#include "utils/log.h"

namespace tesvani::nn::image_feature_extract {

namespace {
constexpr std::string_view LOG_TARGET = "tesvani_lib::nn::image_feature_extract";
}  // namespace

using inference::engine::ort_inference::OrtEngine;

FeatureExtract FeatureExtract::create(const inference::engine::ort_inference::ModelSource& model) {
    auto config = inference::architectures::load_model_config(
        {inference::architectures::ModelKind::FeatureExtractNet, {}});
    return FeatureExtract(std::make_unique<OrtEngine>(OrtEngine::create(std::move(config), model)));
}

// When the lookup fails, the engine is constructed directly without a session instead of through
// OrtEngine::create, so no load is attempted.
FeatureExtract FeatureExtract::create() {
    auto path = builtin_models::find(builtin_models::BuiltinModel::ImageFeature);
    if (path) return create(inference::engine::ort_inference::ModelSource::path(*path));
    utils::log::warn(LOG_TARGET, "{}", path.error().describe());
    auto config = inference::architectures::load_model_config(
        {inference::architectures::ModelKind::FeatureExtractNet, {}});
    return FeatureExtract(std::make_unique<OrtEngine>(std::move(config), std::nullopt));
}

// The pointer must not be null, since extract_features dereferences it unchecked.
FeatureExtract::FeatureExtract(std::unique_ptr<inference::engine::InferenceEngineTrait> engine)
    : engine_(std::move(engine)) {}

utils::Result<std::vector<float>> FeatureExtract::extract_features(const RgbImage& image) const {
    return engine_->extract_features(image);
}

}  // namespace tesvani::nn::image_feature_extract
