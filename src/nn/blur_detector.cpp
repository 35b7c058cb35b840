/*
 * Classifies an image as sharp or blurred. is_blur runs the engine on the image and hands the
 * first output array to process_output, which turns its first row of raw scores into probabilities
 * and picks the winner. Bad images, engine failures and unusable scores come back as error
 * results.
 */
#include "nn/blur_detector.h"

#include "nn/builtin_models.h"
#include "nn/inference/architectures.h"
#include "utils/log.h"

#include <cmath>
#include <limits>

namespace tesvani::nn::blur_detector {

namespace {
constexpr std::string_view LOG_TARGET = "tesvani_lib::nn::blur_detector";
}  // namespace

using inference::engine::ort_inference::OrtEngine;

utils::Result<BlurVerdict> process_output(const inference::FloatArray& scores) {
    if (scores.ndim() != 2) return utils::Error("blur scores are not a two-dimensional array");
    const auto rows = size_t(scores.shape[0]);
    const auto cols = size_t(scores.shape[1]);
    if (rows == 0) return utils::Error("blur scores have no row");
    if (cols == 0) return utils::Error("Empty probability array");
    // Only the first `cols` values are read, so only they must be present.
    if (scores.data.size() < cols) return utils::Error("blur scores are shorter than their shape");
    // Only the first batch entry decides, so only its row is normalised.
    std::vector<float> row(scores.data.begin(), scores.data.begin() + cols);
    float max = -std::numeric_limits<float>::infinity();
    for (float v : row) {
        if (!std::isfinite(v)) return utils::Error("blur score is not a finite number");
        max = std::max(max, v);
    }
    float sum = 0;
    for (float& v : row) {
        // With the maximum subtracted the largest exponent is 0, so exp cannot overflow. Scores
        // {1, 3} become 0.135 and 1, and after division by 1.135 they are 0.119 and 0.881:
        // "Blurred".
        v = std::exp(v - max);
        sum += v;
    }
    for (float& v : row) v = sum > 0 ? v / sum : 0.0f;
    size_t best = 0;
    for (size_t i = 1; i < cols; ++i) {
        // `>=` lets the later class win a tie, so {2, 2} counts as blurred with 0.5.
        if (row[i] >= row[best]) best = i;
    }
    return BlurVerdict{uint32_t(best), row[best], best == 0 ? "Sharp" : "Blurred"};
}

BlurDetectorNet BlurDetectorNet::create(const inference::engine::ort_inference::ModelSource& model) {
    auto config = inference::architectures::load_model_config(
        {inference::architectures::ModelKind::BlurDetectorNet, {}});
    return BlurDetectorNet(std::make_unique<OrtEngine>(OrtEngine::create(std::move(config), model)));
}

BlurDetectorNet BlurDetectorNet::create() {
    auto path = builtin_models::find(builtin_models::BuiltinModel::BlurDetector);
    if (path) return create(inference::engine::ort_inference::ModelSource::path(*path));
    // A missing model file is only logged; the caller still gets an object and meets the failure
    // at inference.
    utils::log::warn(LOG_TARGET, "{}", path.error().describe());
    auto config = inference::architectures::load_model_config(
        {inference::architectures::ModelKind::BlurDetectorNet, {}});
    return BlurDetectorNet(std::make_unique<OrtEngine>(std::move(config), std::nullopt));
}

BlurDetectorNet::BlurDetectorNet(std::unique_ptr<inference::engine::InferenceEngineTrait> engine)
    : engine_(std::move(engine)) {}

utils::Result<std::vector<inference::FloatArray>> BlurDetectorNet::inference(
    const RgbImage& image) const {
    if (image.empty()) return utils::Error("图片宽高不能为0");
    return engine_->inference(image);
}

utils::Result<std::pair<bool, float>> BlurDetectorNet::is_blur(const RgbImage& image) const {
    auto outputs = inference(image);
    if (!outputs) return std::move(outputs).error();
    if (outputs->empty()) return utils::Error("blur model gave no output");
    auto verdict = process_output(outputs->front());
    if (!verdict) return std::move(verdict).error();
    // The probability belongs to the winning class: (false, 0.9) means 90% sharp, not 90% blurred.
    return std::pair<bool, float>{verdict->class_index == 1, verdict->probability};
}

}  // namespace tesvani::nn::blur_detector
