/*
 * Loads the five analysis models once and hands them out through guards. Each model lives in a
 * Slot with its own mutex and loaded flag, shared by SharedModels and the guards. A getter first
 * makes sure that initialize_models() has succeeded, then returns a guard whose methods run the
 * model through call(). Picture conversion and the handling of blank OCR text happen inside that
 * work. warmup_models() goes through the same getters with a plain test picture.
 */
#include "image_task/pool/serial/shared_models.h"

#include "image_task/pool/parallel/data_processing.h"
#include "nn/face/utils.h"
#include "utils/log.h"

namespace tesvani::image_task::pool::serial::shared_models {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::image_task::pool::serial::shared_models";

// Fills one slot under its own mutex, at most once. The message is logged only when a load is
// really tried.
template <typename T>
void load_slot(Slot<T>& slot, std::string_view message, const std::function<std::optional<T>()>& load) {
    std::lock_guard lock(slot.mutex);
    if (slot.loaded) return;
    utils::log::info(LOG_TARGET, "{}", message);
    if (load) slot.model = load();
    // Set even when the loader is missing or gave no model, so a failed load is not tried again
    // and the slot stays empty.
    slot.loaded = true;
}

// The white-space code points of Unicode, in UTF-8.
constexpr std::string_view WHITE_SPACE[] = {
    "\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F",
    "\u205F", "\u3000"};

}  // namespace

// Strips one white-space code point at a time from the front; text is blank when nothing remains,
// so empty text is blank too. A tab followed by U+3000 loses 1 byte, then 3, and gives true, while
// "\ta" stops at the letter and gives false.
bool is_blank(std::string_view text) {
    while (!text.empty()) {
        bool matched = false;
        for (std::string_view space : WHITE_SPACE) {
            if (text.starts_with(space)) {
                // Removing the whole matched entry keeps the text at a code point boundary, since
                // some entries are two or three bytes long.
                text.remove_prefix(space.size());
                matched = true;
                break;
            }
        }
        if (!matched) return false;
    }
    return true;
}

Loaders Loaders::standard() {
    namespace dp = parallel::data_processing;
    // Positional, so the order must match the fields of Loaders: face, feature, OCR, blur, CLIP.
    return {dp::load_face, dp::load_feature, dp::load_ocr, dp::load_blur, dp::load_clip};
}

utils::Result<std::pair<std::vector<nn::face::Face>, image_ops::Image>> FaceModelGuard::face_detect_with_image(
    const image_ops::Image& image) const {
    using R = std::pair<std::vector<nn::face::Face>, image_ops::Image>;
    // The image is captured by value, here and in the other guards, so the work does not refer to
    // the caller's object.
    return call<R>([image](const nn::face::FaceExtract& model) { return model.face_detect_with_image(image); });
}

utils::Result<std::vector<float>> FeatureModelGuard::extract_features(const image_ops::Image& image) const {
    return call<std::vector<float>>([image](const nn::image_feature_extract::FeatureExtract& model) {
        // The conversion to RGB is part of the work, so it runs where the model runs and not in
        // the caller.
        return model.extract_features(nn::face::utils::to_rgb(image));
    });
}

utils::Result<std::optional<std::string>> OcrModelGuard::inference(const image_ops::Image& image) const {
    return call<std::optional<std::string>>(
        [image](const nn::ocr::OCR& model) -> utils::Result<std::optional<std::string>> {
            auto text = model.inference(image);
            if (!text) return std::move(text).error();
            // Blank text is a success without a value, which lets the caller tell "nothing written
            // in the picture" from a failed run.
            if (is_blank(*text)) return std::optional<std::string>();
            return std::optional<std::string>(std::move(*text));
        });
}

utils::Result<std::vector<float>> ClipModelGuard::image_embedding(const image_ops::Image& image) const {
    return call<std::vector<float>>([image](const nn::siglip::Siglip& model) -> utils::Result<std::vector<float>> {
        auto embedding = model.image_embedding(nn::face::utils::to_rgb(image));
        if (!embedding) return std::move(embedding).error();
        return std::move(embedding->data);
    });
}

utils::Result<std::pair<bool, float>> BlurDetectorGuard::is_blur(const image_ops::Image& image) const {
    return call<std::pair<bool, float>>([image](const nn::blur_detector::BlurDetectorNet& model) {
        return model.is_blur(nn::face::utils::to_rgb(image));
    });
}

// The slots are shared pointers because the loading work and each guard hold them as well as this
// object.
SharedModels::SharedModels(Spawner spawn, Loaders loaders)
    : spawn_(std::move(spawn)),
      loaders_(std::move(loaders)),
      face_extractor_(std::make_shared<Slot<nn::face::FaceExtract>>()),
      feature_extractor_(std::make_shared<Slot<nn::image_feature_extract::FeatureExtract>>()),
      ocr_(std::make_shared<Slot<nn::ocr::OCR>>()),
      clip_(std::make_shared<Slot<nn::siglip::Siglip>>()),
      blur_detector_(std::make_shared<Slot<nn::blur_detector::BlurDetectorNet>>()) {}

utils::Result<void> SharedModels::initialize_models() {
    // Held during the whole load, so a second caller waits and then finds initialized_ set instead
    // of loading again.
    std::lock_guard lock(initialized_mutex_);
    if (initialized_) return utils::ok();
    utils::log::info(LOG_TARGET, "开始初始化共享AI模型...");
    // The work captures copies of the slot pointers and the loaders, not this object.
    auto loaded = run_blocking<bool>(spawn_, [face = face_extractor_, feature = feature_extractor_, ocr = ocr_,
                                              blur = blur_detector_, clip = clip_,
                                              loaders = loaders_]() -> utils::Result<bool> {
        load_slot(*face, "初始化人脸提取模型...", loaders.face);
        load_slot(*feature, "初始化图像特征提取模型...", loaders.feature);
        load_slot(*ocr, "初始化OCR模型...", loaders.ocr);
        load_slot(*blur, "初始化模糊检测模型...", loaders.blur);
        load_slot(*clip, "初始化CLIP模型...", loaders.clip);
        // True even when some slots stayed empty: a missing model is not an initialization error,
        // and callers learn of it from the guard's available().
        return true;
    });
    if (!loaded) return std::move(loaded).error();
    // Reached only on success. After an error the flag stays false and the next call tries again,
    // where load_slot() skips the slots already marked as loaded.
    initialized_ = true;
    utils::log::info(LOG_TARGET, "所有共享AI模型初始化完成");
    return utils::ok();
}

utils::Result<void> SharedModels::ensure_models_initialized() {
    {
        std::lock_guard lock(initialized_mutex_);
        if (initialized_) return utils::ok();
    }
    // The lock is released before initialize_models() takes the same mutex. Two threads may both
    // get this far, but the flag is checked again there, so only one loads.
    return initialize_models();
}

utils::Result<FaceModelGuard> SharedModels::get_face_extractor() {
    // An error here means that initialization failed. A model that could not be loaded still gives
    // a guard, so callers must check available() as well; the other getters work the same way.
    if (auto ready = ensure_models_initialized(); !ready) return std::move(ready).error();
    return FaceModelGuard(face_extractor_, spawn_, "Face model not initialized");
}

utils::Result<FeatureModelGuard> SharedModels::get_feature_extractor() {
    if (auto ready = ensure_models_initialized(); !ready) return std::move(ready).error();
    return FeatureModelGuard(feature_extractor_, spawn_, "Feature model not initialized");
}

utils::Result<OcrModelGuard> SharedModels::get_ocr() {
    if (auto ready = ensure_models_initialized(); !ready) return std::move(ready).error();
    return OcrModelGuard(ocr_, spawn_, "OCR model not initialized");
}

utils::Result<ClipModelGuard> SharedModels::get_clip() {
    if (auto ready = ensure_models_initialized(); !ready) return std::move(ready).error();
    return ClipModelGuard(clip_, spawn_, "CLIP model not initialized");
}

utils::Result<BlurDetectorGuard> SharedModels::get_blur_detector() {
    if (auto ready = ensure_models_initialized(); !ready) return std::move(ready).error();
    return BlurDetectorGuard(blur_detector_, spawn_, "Blur detector model not initialized");
}

utils::Result<void> SharedModels::warmup_models() {
    if (auto loaded = initialize_models(); !loaded) return loaded;
    utils::log::info(LOG_TARGET, "开始预热共享AI模型...");
    // 64 x 64 pixels of three bytes make 12288 bytes, all 128, which is a uniform grey.
    const image_ops::Image grey{64, 64, image_ops::PixelLayout::Rgb8, std::vector<std::uint8_t>(64 * 64 * 3, 128)};
    // Outcomes are dropped: the point is to run each model once before real work.
    auto face = get_face_extractor();
    // Only a guard that cannot be had stops the warm-up; the models after it are then not run.
    if (!face) return std::move(face).error();
    (void)face->face_detect_with_image(grey);
    auto feature = get_feature_extractor();
    if (!feature) return std::move(feature).error();
    (void)feature->extract_features(grey);
    auto ocr = get_ocr();
    if (!ocr) return std::move(ocr).error();
    (void)ocr->inference(grey);
    auto blur = get_blur_detector();
    if (!blur) return std::move(blur).error();
    (void)blur->is_blur(grey);
    auto clip = get_clip();
    if (!clip) return std::move(clip).error();
    (void)clip->image_embedding(grey);
    utils::log::info(LOG_TARGET, "共享AI模型预热完成");
    return utils::ok();
}

}  // namespace tesvani::image_task::pool::serial::shared_models
