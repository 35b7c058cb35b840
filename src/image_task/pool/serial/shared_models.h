#pragma once

#include "image_ops/image.h"
#include "nn/blur_detector.h"
#include "nn/face.h"
#include "nn/image_feature_extract.h"
#include "nn/ocr/ocr.h"
#include "nn/siglip.h"
#include "utils/error.h"

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// One shared instance of each analysis model, loaded together on first use; every call runs on
// a thread of the blocking pool under that model's own lock.
namespace tesvani::image_task::pool::serial::shared_models {

//! Runs a piece of work on a thread of the blocking pool (none: on the calling thread).
using Spawner = std::function<void(std::function<void()>)>;

//! Runs `work` through `spawn` and waits for its value; an exception escaping it comes back as
//! an error ("blocking task failed: ...").
template <typename T>
utils::Result<T> run_blocking(const Spawner& spawn, std::function<utils::Result<T>()> work);

//! One model's place in the set.
template <typename T>
struct Slot {
    //! Guards `loaded` and `model`; held for a construction or one call.
    std::mutex mutex;
    //! A loading pass has visited the slot.
    bool loaded = false;
    //! The model; absent after loading when it has no weights.
    std::optional<T> model;
};

//! Shared access to one slot; each call copies the image and runs on the blocking pool.
template <typename T>
class ModelGuard {
public:
    ModelGuard(std::shared_ptr<Slot<T>> slot, Spawner spawn, std::string missing)
        : model(std::move(slot)), spawn_(std::move(spawn)), missing_(std::move(missing)) {}

    //! Whether the model has weights (the slot is filled).
    bool available() const {
        std::lock_guard lock(model->mutex);
        return model->model.has_value();
    }

    std::shared_ptr<Slot<T>> model;

protected:
    template <typename R, typename F>
    utils::Result<R> call(F&& operation) const {
        auto slot = model;
        std::string missing = missing_;
        return run_blocking<R>(spawn_, [slot, missing, operation = std::forward<F>(operation)]() -> utils::Result<R> {
            std::lock_guard lock(slot->mutex);
            if (!slot->model) return utils::Error(missing);
            return operation(*slot->model);
        });
    }

private:
    Spawner spawn_;
    std::string missing_;
};

class FaceModelGuard : public ModelGuard<nn::face::FaceExtract> {
public:
    using ModelGuard::ModelGuard;
    //! The faces and the picture fitted into 640 x 640.
    utils::Result<std::pair<std::vector<nn::face::Face>, image_ops::Image>> face_detect_with_image(
        const image_ops::Image& image) const;
};

class FeatureModelGuard : public ModelGuard<nn::image_feature_extract::FeatureExtract> {
public:
    using ModelGuard::ModelGuard;
    utils::Result<std::vector<float>> extract_features(const image_ops::Image& image) const;
};

class OcrModelGuard : public ModelGuard<nn::ocr::OCR> {
public:
    using ModelGuard::ModelGuard;
    //! The text; none when it is empty or only white space.
    utils::Result<std::optional<std::string>> inference(const image_ops::Image& image) const;
};

class ClipModelGuard : public ModelGuard<nn::siglip::Siglip> {
public:
    using ModelGuard::ModelGuard;
    //! The embedding's values in storage order.
    utils::Result<std::vector<float>> image_embedding(const image_ops::Image& image) const;
};

class BlurDetectorGuard : public ModelGuard<nn::blur_detector::BlurDetectorNet> {
public:
    using ModelGuard::ModelGuard;
    //! (blurred, probability of the verdict).
    utils::Result<std::pair<bool, float>> is_blur(const image_ops::Image& image) const;
};

//! The constructors of the five models; each answers none for a model without weights.
struct Loaders {
    std::function<std::optional<nn::face::FaceExtract>()> face;
    std::function<std::optional<nn::image_feature_extract::FeatureExtract>()> feature;
    std::function<std::optional<nn::ocr::OCR>()> ocr;
    std::function<std::optional<nn::blur_detector::BlurDetectorNet>()> blur;
    std::function<std::optional<nn::siglip::Siglip>()> clip;

    //! The program's models from the model folders.
    static Loaders standard();
};

//! Whether `text` is empty or only Unicode white space.
bool is_blank(std::string_view text);

class SharedModels {
public:
    explicit SharedModels(Spawner spawn, Loaders loaders = Loaders::standard());

    //! One loading pass: every slot not loaded yet is loaded, in the order face, feature, text,
    //! blur, embedding, on the blocking pool. Nothing when already loaded.
    utils::Result<void> initialize_models();
    //! `initialize_models` unless a pass has completed.
    utils::Result<void> ensure_models_initialized();

    utils::Result<FaceModelGuard> get_face_extractor();
    utils::Result<FeatureModelGuard> get_feature_extractor();
    utils::Result<OcrModelGuard> get_ocr();
    utils::Result<ClipModelGuard> get_clip();
    utils::Result<BlurDetectorGuard> get_blur_detector();

    //! Loads the models and runs each once on a grey 64 x 64 picture; model errors are ignored.
    utils::Result<void> warmup_models();

private:
    Spawner spawn_;
    Loaders loaders_;
    std::shared_ptr<Slot<nn::face::FaceExtract>> face_extractor_;
    std::shared_ptr<Slot<nn::image_feature_extract::FeatureExtract>> feature_extractor_;
    std::shared_ptr<Slot<nn::ocr::OCR>> ocr_;
    std::shared_ptr<Slot<nn::siglip::Siglip>> clip_;
    std::shared_ptr<Slot<nn::blur_detector::BlurDetectorNet>> blur_detector_;
    //! Guards `initialized_`; a loading pass holds it throughout.
    std::mutex initialized_mutex_;
    bool initialized_ = false;
};

template <typename T>
utils::Result<T> run_blocking(const Spawner& spawn, std::function<utils::Result<T>()> work) {
    auto promise = std::make_shared<std::promise<utils::Result<T>>>();
    auto future = promise->get_future();
    auto task = [promise, work = std::move(work)] {
        try {
            promise->set_value(work());
        } catch (const std::exception& e) {
            promise->set_value(utils::Error(std::string("blocking task failed: ") + e.what()));
        } catch (...) {
            promise->set_value(utils::Error("blocking task failed"));
        }
    };
    if (spawn) {
        spawn(std::move(task));
    } else {
        task();
    }
    return future.get();
}

}  // namespace tesvani::image_task::pool::serial::shared_models
