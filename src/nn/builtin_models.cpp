#include "nn/builtin_models.h"

#include "utils/resource.h"

#include <fmt/core.h>

namespace tesvani::nn::builtin_models {

std::string_view file_name(BuiltinModel model) {
    switch (model) {
        case BuiltinModel::ImageFeature: return "image_feature.onnx";
        case BuiltinModel::BlurDetector: return "blur_detector.onnx";
        case BuiltinModel::Yolov8nFace: return "yolov8n_face.onnx";
        case BuiltinModel::ArcFace: return "arcface.onnx";
        case BuiltinModel::YuNet: return "yunet.onnx";
    }
    return "";
}

utils::Result<std::string> find(BuiltinModel model) {
    const std::string_view name = file_name(model);
    auto path = utils::resource::try_weights_path({name});
    if (!path) return std::move(path).error().context(fmt::format("model file {}", name));
    return path;
}

utils::Result<inference::engine::ort_inference::ModelSource> source(BuiltinModel model) {
    using inference::engine::ort_inference::ModelSource;
    // A file in the model folders wins, so a user can replace a compiled-in model.
    auto path = find(model);
    if (path) return ModelSource::path(std::move(*path));
    if (auto bytes = embedded(model)) return ModelSource::bytes(*bytes, std::string(file_name(model)));
    return std::move(path).error();
}

}  // namespace tesvani::nn::builtin_models
