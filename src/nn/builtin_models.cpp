/*
 * Decides where a model's weights come from: a file of a fixed name in the model folders goes
 * first, then the bytes compiled into the program. `find` covers the folders and `embedded` the
 * compiled-in bytes, which it filters through one process-wide set that tests fill and clear under
 * a mutex. `source` and `face_detector` combine the two, so a hidden model can still be served
 * from a file.
 */
#include "nn/builtin_models.h"

#include "utils/resource.h"

#include <fmt/core.h>

#include <mutex>
#include <set>

namespace tesvani::nn::builtin_models {

namespace {

// The compiled-in models a test hides.
class Hidden {
public:
    void add(std::initializer_list<BuiltinModel> models) {
        std::lock_guard hold(mutex_);
        models_.insert(models.begin(), models.end());
    }
    bool contains(BuiltinModel model) {
        std::lock_guard hold(mutex_);
        return models_.contains(model);
    }
    void clear() {
        std::lock_guard hold(mutex_);
        models_.clear();
    }

private:
    std::mutex mutex_;  // guards models_
    std::set<BuiltinModel> models_;
};

Hidden& HIDDEN() {
    // Built on first use, and the language makes that first construction thread-safe.
    static Hidden cell;
    return cell;
}

}  // namespace

std::optional<std::span<const uint8_t>> embedded(BuiltinModel model) {
    if (HIDDEN().contains(model)) return std::nullopt;
    return compiled_in(model);
}

void hide_compiled_in(std::initializer_list<BuiltinModel> models) { HIDDEN().add(models); }

void reset() { HIDDEN().clear(); }

std::string_view file_name(BuiltinModel model) {
    switch (model) {
        case BuiltinModel::ImageFeature: return "image_feature.onnx";
        case BuiltinModel::BlurDetector: return "blur_detector.onnx";
        case BuiltinModel::Yolov8nFace: return "yolov8n_face.onnx";
        case BuiltinModel::ArcFace: return "arcface.onnx";
        case BuiltinModel::YuNet: return "yunet.onnx";
        case BuiltinModel::LightFaceDetector: return "fr_detect.onnx";
        case BuiltinModel::FaceLandmarks: return "fr_landmark.onnx";
    }
    // Reached only for a value outside the enumerators.
    return "";
}

utils::Result<std::string> find(BuiltinModel model) {
    const std::string_view name = file_name(model);
    auto path = utils::resource::try_weights_path({name});
    if (!path) return std::move(path).error().context(fmt::format("model file {}", name));
    return path;
}

std::optional<BuiltinModel> face_detector() {
    // The named detector wins wherever it is, even behind a light one in an earlier folder.
    for (BuiltinModel model : {BuiltinModel::Yolov8nFace, BuiltinModel::LightFaceDetector}) {
        // Presence is enough here: the weights are not loaded, so a file that turns out unusable
        // still selects its detector.
        if (find(model) || embedded(model)) return model;
    }
    return std::nullopt;
}

utils::Result<inference::engine::ort_inference::ModelSource> source(BuiltinModel model) {
    using inference::engine::ort_inference::ModelSource;
    // A file in the model folders wins, so a user can replace a compiled-in model.
    auto path = find(model);
    if (path) return ModelSource::path(std::move(*path));
    if (auto bytes = embedded(model)) return ModelSource::bytes(*bytes, std::string(file_name(model)));
    // `path` still holds the lookup's error, because its value is moved out only on the success
    // branch above.
    return std::move(path).error();
}

}  // namespace tesvani::nn::builtin_models
