/*
 * Answers whether a model can be used by combining a fresh lookup of its file or compiled-in copy
 * with the remembered outcome of its last load. Loads are reported through the two note functions,
 * matched to a model by file name and stored with a key of what was loaded. `status` trusts a
 * record only while that key still fits what is found now. `require` builds on it and makes a
 * trial load when no fitting record exists. The records are shared by the whole process and
 * guarded by a mutex.
 */
#include "nn/model_registry.h"

#include "nn/builtin_models.h"
#include "nn/inference/engine/ort_inference.h"
#include "nn/ocr/models.h"
#include "nn/siglip/tokenizer.h"
#include "utils/dir.h"
#include "utils/resource.h"

#include <fmt/core.h>

#include <array>
#include <filesystem>
#include <map>
#include <mutex>

#include <sys/stat.h>

namespace tesvani::nn::model_registry {
namespace {

namespace resource = utils::resource;
using builtin_models::BuiltinModel;

// Besides feeding `all`, this is the list `model_of_file` searches, so loads of a model left out
// here would go unrecorded. The order decides which model wins if two share a file name.
constexpr std::array<Model, 10> ALL = {
    Model::ImageEmbedding, Model::TextEmbedding, Model::Tokenizer,    Model::Tagger,
    Model::ImageFeature,   Model::BlurDetector,  Model::FaceDetector, Model::FaceEmbedder,
    Model::FaceVerifier,   Model::TextRecognition,
};

constexpr std::array<std::string_view, 1> IMAGE_FEATURE_FILES = {"image_feature.onnx"};
constexpr std::array<std::string_view, 1> BLUR_FILES = {"blur_detector.onnx"};
// The named detector first; the light one the program carries stands in for it.
constexpr std::array<std::string_view, 2> FACE_DETECTOR_FILES = {"yolov8n_face.onnx", "fr_detect.onnx"};
constexpr std::array<std::string_view, 1> FACE_EMBEDDER_FILES = {"arcface.onnx"};
constexpr std::array<std::string_view, 1> FACE_VERIFIER_FILES = {"yunet.onnx"};

// Text recognition has compiled-in parts too, but they are checked separately in `status`, so it
// falls under the default here, like the models that are looked up only as files.
std::optional<BuiltinModel> builtin(Model model) {
    switch (model) {
        case Model::ImageFeature: return BuiltinModel::ImageFeature;
        case Model::BlurDetector: return BuiltinModel::BlurDetector;
        case Model::FaceDetector: return builtin_models::face_detector().value_or(BuiltinModel::Yolov8nFace);
        case Model::FaceEmbedder: return BuiltinModel::ArcFace;
        case Model::FaceVerifier: return BuiltinModel::YuNet;
        default: return std::nullopt;
    }
}

constexpr std::string_view BUILT_IN_SOURCE = "built in";

// What a load was of: the file itself (device, inode, size, modification time), so that a
// file replaced or added later counts as not tried, or the compiled-in copy.
std::string source_key(const std::optional<std::string>& path) {
    if (!path) return std::string(BUILT_IN_SOURCE);
    struct stat info {};
    // When the file cannot be examined, its path serves as the key, so the load can still be
    // recorded and matched while that remains so.
    if (::stat(path->c_str(), &info) != 0) return *path;
    return fmt::format("{}:{}:{}:{}.{}", info.st_dev, info.st_ino, info.st_size, info.st_mtim.tv_sec,
                       info.st_mtim.tv_nsec);
}

// A default record stands for "never loaded": its empty source does not match the key of a file or
// of the compiled-in copy.
struct LoadRecord {
    std::string source;
    Load load = Load::NotTried;
    std::string error;
};

// The load outcomes seen in this process, the last one per model.
class Loads {
public:
    // Replaces the model's earlier record, whatever source that was for. The error text is copied
    // out, so `error` need only live for the call.
    void set(Model model, std::string source, const utils::Error* error) {
        std::lock_guard hold(mutex_);
        records_[model] = error ? LoadRecord{std::move(source), Load::Failed, error->describe()}
                                : LoadRecord{std::move(source), Load::Loaded, {}};
    }
    LoadRecord get(Model model) {
        std::lock_guard hold(mutex_);
        auto found = records_.find(model);
        return found == records_.end() ? LoadRecord{} : found->second;
    }
    void clear() {
        std::lock_guard hold(mutex_);
        records_.clear();
    }
    //! Held over a trial load, so that callers asking together load a model once.
    std::mutex& trials() { return trials_; }

private:
    std::mutex mutex_;  // guards records_
    std::map<Model, LoadRecord> records_;
    // Kept apart from `mutex_` because a trial load calls `status` and `note_load` while holding
    // it, and those lock `mutex_`; a single non-recursive mutex would deadlock.
    std::mutex trials_;
};

Loads& LOADS() {
    static Loads cell;
    return cell;
}

// Only the last path component counts, so a model file loaded from outside the searched folders is
// matched as well. Text recognition has no file names and is therefore never returned.
std::optional<Model> model_of_file(std::string_view path) {
    const std::string file = std::filesystem::path(path).filename().string();
    for (Model model : ALL) {
        for (auto candidate : files(model)) {
            if (candidate == file) return model;
        }
    }
    return std::nullopt;
}

}  // namespace

std::span<const Model> all() { return ALL; }

std::string_view id(Model model) {
    switch (model) {
        case Model::ImageEmbedding: return "image_embedding";
        case Model::TextEmbedding: return "text_embedding";
        case Model::Tokenizer: return "tokenizer";
        case Model::Tagger: return "tagger";
        case Model::ImageFeature: return "image_feature";
        case Model::BlurDetector: return "blur_detector";
        case Model::FaceDetector: return "face_detector";
        case Model::FaceEmbedder: return "face_embedder";
        case Model::FaceVerifier: return "face_verifier";
        case Model::TextRecognition: return "text_recognition";
    }
    // Reached only with a value outside the enum. Leaving out a default case lets compilers warn
    // when a new enumerator is not handled.
    return "";
}

std::string_view name(Model model) {
    switch (model) {
        case Model::ImageEmbedding: return "image embedding";
        case Model::TextEmbedding: return "text embedding";
        case Model::Tokenizer: return "text embedding tokenizer";
        case Model::Tagger: return "tagger";
        case Model::ImageFeature: return "image feature";
        case Model::BlurDetector: return "blur detector";
        case Model::FaceDetector: return "face detector";
        case Model::FaceEmbedder: return "face embedder";
        case Model::FaceVerifier: return "face verifier";
        case Model::TextRecognition: return "text recognition";
    }
    return "";
}

std::span<const std::string_view> files(Model model) {
    switch (model) {
        case Model::ImageEmbedding: return resource::IMAGE_EMBEDDING_NAMES;
        case Model::TextEmbedding: return resource::TEXT_EMBEDDING_NAMES;
        case Model::Tokenizer: return resource::TOKENIZER_NAMES;
        case Model::Tagger: return resource::TAGGER_NAMES;
        case Model::ImageFeature: return IMAGE_FEATURE_FILES;
        case Model::BlurDetector: return BLUR_FILES;
        case Model::FaceDetector: return FACE_DETECTOR_FILES;
        case Model::FaceEmbedder: return FACE_EMBEDDER_FILES;
        case Model::FaceVerifier: return FACE_VERIFIER_FILES;
        case Model::TextRecognition: return {};
    }
    return {};
}

std::string_view suggested_file(Model model) {
    // The ".bin" candidates are packaged forms; a user adds the plain model file.
    for (auto file : files(model)) {
        if (!file.ends_with(".bin")) return file;
    }
    // If every candidate is a ".bin", the first one is suggested; without candidates the result is
    // empty.
    return files(model).empty() ? std::string_view{} : files(model).front();
}

Status status(Model model) {
    Status out{.model = model};
    if (model == Model::TextRecognition) {
        // Both halves are needed: a detector without a recogniser does not count as built in.
        // `builtin` gives nothing for this model, so the result is not overwritten further down.
        out.built_in = !ocr::models::detector().empty() && !ocr::models::recogniser().empty();
    } else if (model == Model::FaceDetector) {
        // Each file in every folder in turn: the named detector wins wherever it is.
        for (auto file : files(model)) {
            if (auto found = resource::try_weights_path({file})) {
                out.path = std::move(*found);
                break;
            }
        }
    } else if (auto found = resource::try_weights_path(files(model))) {
        out.path = std::move(*found);
    }
    if (auto b = builtin(model)) out.built_in = builtin_models::embedded(*b).has_value();
    // A file found takes precedence over the compiled-in copy, both for the name shown here and
    // for the key compared below.
    if (out.path) {
        out.in_use = std::filesystem::path(*out.path).filename().string();
    } else if (auto b = builtin(model); b && out.built_in) {
        out.in_use = std::string(builtin_models::file_name(*b));
    }
    const LoadRecord record = LOADS().get(model);
    // The key is computed afresh, so a failure recorded for the compiled-in copy no longer counts
    // once a file for that model turns up. Without a match, `load` stays NotTried and `require`
    // makes a new attempt.
    if (out.present() && record.source == source_key(out.path)) {
        out.load = record.load;
        out.load_error = record.error;
    }
    return out;
}

std::vector<std::string> folders() {
    std::vector<std::string> out;
    if (auto found = resource::weights_folders()) {
        // If the folder lookup gives nothing, the list is simply empty and no error is passed on.
        for (const auto& folder : *found) out.push_back(folder.generic_string());
    }
    return out;
}

std::string install_folder() {
    auto work = utils::dir::current_dir();
    // Without a known work directory the relative name is returned, which still reads sensibly in
    // a message.
    if (!work) return "weights";
    return (*work / "weights").generic_string();
}

namespace {

// Loads what is found now of a model never loaded yet; its outcome is recorded like any load.
Status trial_load(Model model) {
    std::lock_guard trial(LOADS().trials());
    Status now = status(model);
    // Checked again under the lock: while this caller waited, another may have completed the same
    // load, and its record is then used instead of loading twice.
    if (!now.present() || now.load != Load::NotTried) return now;
    using inference::engine::ort_inference::ModelSource;
    using inference::engine::ort_inference::OrtEngine;
    if (model == Model::Tokenizer) {
        // The path is set here: `builtin` has no entry for the tokenizer, so it can be present
        // only as a file. Its outcome is noted by hand because it does not go through `OrtEngine`.
        auto parsed = siglip::tokenizer::Tokenizer::from_file(*now.path);
        note_load(*now.path, parsed ? nullptr : &parsed.error());
    } else if (auto b = builtin(model)) {
        // The returned value is dropped on purpose; the closing `status` call reads the outcome
        // from the records, so the load has to be noted there to be seen.
        if (auto source = builtin_models::source(*b)) (void)OrtEngine::load(*source);
    } else if (now.path) {
        (void)OrtEngine::load(ModelSource::path(*now.path));
    }
    return status(model);
}

}  // namespace

utils::Result<void> require(Model model, std::string_view feature) {
    Status now = status(model);
    if (!now.present()) {
        return utils::Error(fmt::format("{} needs the {} model ({}), which is not installed: put it in {}", feature,
                                        name(model), suggested_file(model), install_folder()));
    }
    // Only an untried model is loaded. A recorded failure is repeated without a new attempt until
    // the file changes, another load is noted or the records are reset.
    if (now.load == Load::NotTried) now = trial_load(model);
    // Tests for Failed rather than for Loaded, because a model may still be NotTried after the
    // trial. Text recognition always is: it has no file names, so no record can be stored for it,
    // and its presence alone is enough.
    if (now.load != Load::Failed) return utils::ok();
    const std::string file =
        now.path ? std::filesystem::path(*now.path).filename().string() : std::string(suggested_file(model));
    return utils::Error(fmt::format("{} needs the {} model ({}), which failed to load from {}: {}", feature,
                                    name(model), file, now.path.value_or("the copy built into the program"),
                                    now.load_error));
}

utils::Result<void> require(std::initializer_list<Model> models, std::string_view feature) {
    for (Model model : models) {
        // Stops at the first unusable model, so the ones after it are neither looked up nor
        // loaded. An empty list succeeds.
        if (auto usable = require(model, feature); !usable) return usable;
    }
    return utils::ok();
}

void note_load(std::string_view path, const utils::Error* error) {
    // The key is taken when the load is noted, not when it began, and describes the file that is
    // at `path` at that moment.
    if (auto model = model_of_file(path)) LOADS().set(*model, source_key(std::string(path)), error);
}

void note_built_in_load(std::string_view file_name, const utils::Error* error) {
    // The name must be among the model's candidates in `files`, or the record is dropped.
    if (auto model = model_of_file(file_name)) LOADS().set(*model, std::string(BUILT_IN_SOURCE), error);
}

// Afterwards each model counts as untried, so the next `require` for one that is present makes a
// trial load again where it can.
void reset() { LOADS().clear(); }

}  // namespace tesvani::nn::model_registry
