/*
 * Turns a photo into faces with crops, aligned images, embeddings and boxes, and encodes face
 * images as WebP. Model sources are resolved first, engines are built over them, and both
 * detection methods then pass through `detect`, which hides which detector is in use and returns
 * rows in photo pixels. `face_detect` verifies and embeds face by face, while
 * `face_detect_with_image` detects on a reduced copy and batches the verifier and the embedder.
 * They differ when the verifier fails: the first keeps the uncertain face, the second leaves it
 * out.
 */
#include "nn/face.h"

#include "image_ops/fmt/to_buff.h"
#include "image_ops/resize.h"
#include "nn/builtin_models.h"
#include "nn/face/landmark.h"
#include "nn/face/yolov8n_face_with_landmarks.h"
#include "nn/inference/architectures.h"
#include "utils/base64.h"
#include "utils/log.h"

#include <fmt/core.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <unistd.h>

namespace tesvani::nn::face {

namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::nn::face";
constexpr uint8_t WEBP = uint8_t(image_ops::fmt::EncodeFormat::WebP);
constexpr uint8_t WEBP_QUALITY = 90;
constexpr uint32_t VERIFIER_SIZE = 128;
constexpr uint32_t DETECTOR_SIDE = 640;

using inference::architectures::ModelKind;
using inference::engine::InferenceEngineTrait;
using inference::engine::ort_inference::ModelSource;
using inference::engine::ort_inference::OrtEngine;
using tesvani::utils::Error;
using tesvani::utils::Result;
using yolov8n_face_with_landmarks::DetectionRow;

// Returns an engine even without a source, so the extractor can call through the pointer without a
// null check; such an engine has no session and its calls report errors.
std::unique_ptr<InferenceEngineTrait> make_engine(ModelKind kind,
                                                  const std::optional<ModelSource>& source) {
    auto config = inference::architectures::load_model_config({kind, {}});
    if (!source) return std::make_unique<OrtEngine>(std::move(config), std::nullopt);
    return std::make_unique<OrtEngine>(OrtEngine::create(std::move(config), *source));
}

// Turns a failed lookup into a warning and an absent source, so that one missing model does not
// stop the others from being set up.
std::optional<ModelSource> builtin_source(builtin_models::BuiltinModel model) {
    auto source = builtin_models::source(model);
    if (source) return std::move(*source);
    tesvani::utils::log::warn(LOG_TARGET, "{}", source.error().describe());
    return std::nullopt;
}


//! A file name beside `path` that no other writer picks.
std::filesystem::path temporary_beside(const std::filesystem::path& path) {
    static std::atomic<uint64_t> counter{0};
    // The process id separates processes and the counter separates calls within one. For
    // "a/face.webp" in process 41 the first name is "a/.face.webp.41-0.tmp". Staying in the same
    // folder keeps the later rename within one file system.
    return path.parent_path() / fmt::format(".{}.{}-{}.tmp", path.filename().string(), ::getpid(),
                                            counter.fetch_add(1));
}

}  // namespace

Result<void> Face::save(const image_ops::Image& image, const std::filesystem::path& path) {
    auto bytes = image_ops::fmt::to_buff(WEBP, image, WEBP_QUALITY);
    if (!bytes) return std::move(bytes).error();
    const auto temporary = temporary_beside(path);
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes->data()), std::streamsize(bytes->size()));
        // Closing flushes the buffered bytes, so a late write error, such as a full disk, shows in
        // the stream state before the rename.
        out.close();
        if (!out) {
            std::error_code ignored;
            // The overload with an error code does not throw, and a failed removal does not hide
            // the write error being returned.
            std::filesystem::remove(temporary, ignored);
            return Error(fmt::format("write face image {}", path.string()));
        }
    }
    std::error_code ec;
    // Readers of `path` see either the old file or the complete new one, since the data is written
    // in full before the name changes.
    std::filesystem::rename(temporary, path, ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return Error(ec.message()).context(fmt::format("write face image {}", path.string()));
    }
    return {};
}

std::string Face::to_base64(const image_ops::Image& image) {
    auto bytes = image_ops::fmt::to_buff(WEBP, image, WEBP_QUALITY);
    if (!bytes) return {};
    return tesvani::utils::base64_encode(*bytes);
}

FaceModels FaceModels::builtin() {
    using builtin_models::BuiltinModel;
    FaceModels models{std::nullopt, builtin_source(BuiltinModel::ArcFace), builtin_source(BuiltinModel::YuNet)};
    // With no face detector at all the comparison is false, so the else branch runs and its lookup
    // logs the warning for the named detector's file.
    if (builtin_models::face_detector() == BuiltinModel::LightFaceDetector) {
        models.light_detector = builtin_source(BuiltinModel::LightFaceDetector);
        models.landmarks = builtin_source(BuiltinModel::FaceLandmarks);
    } else {
        models.detector = builtin_source(BuiltinModel::Yolov8nFace);
    }
    return models;
}

FaceExtract FaceExtract::create() { return create(FaceModels::builtin()); }

FaceExtract FaceExtract::create(const FaceModels& models) {
    FaceExtract extract(yunet::YuNet::create(VERIFIER_SIZE, models.verifier),
                        make_engine(ModelKind::Yolov8nFace, models.detector),
                        make_engine(ModelKind::ArcfaceMobilefacenet, models.embedder));
    // The light detector is built only when the named one has no source. Once `light_` is set,
    // `detect` no longer reaches `detector_`, whose engine has no session in that case.
    if (!models.detector && models.light_detector) {
        extract.light_ = rfb::Detector::create(models.light_detector, models.landmarks);
    }
    return extract;
}

// Both paths return boxes and landmarks in the pixels of the width x height photo, whatever the
// size of `input`. The threshold applies to the named detector alone; the light one is called
// without it.
Result<std::optional<std::vector<DetectionRow>>> FaceExtract::detect(const RgbImage& input, float width,
                                                                     float height, float threshold) const {
    if (light_) {
        auto rows = light_->detect(input);
        if (!rows) return std::move(rows).error();
        if (rows->empty()) return std::optional<std::vector<DetectionRow>>{};
        const float sx = width / float(input.width), sy = height / float(input.height);
        for (DetectionRow& row : *rows) {
            // Columns 0 to 3 are the box, 4 is the score, and the landmark x and y start at 6 and
            // 7 and repeat every three columns; the rest stay unscaled. For a 1280 x 960 photo
            // reduced to 640 x 480 both factors are 2, so an x of 100 becomes 200.
            for (size_t i : {0, 2, 6, 9, 12, 15, 18}) row[i] *= sx;
            for (size_t i : {1, 3, 7, 10, 13, 16, 19}) row[i] *= sy;
        }
        return std::optional<std::vector<DetectionRow>>(std::move(*rows));
    }
    auto outputs = detector_->inference(input);
    if (!outputs) return std::move(outputs).error();
    // The photo's size goes in rather than the input's, so post-processing undoes padding and
    // scaling straight into photo pixels.
    const auto [v_scale, h_scale, v_pad, h_pad] =
        yolov8n_face_with_landmarks::letterbox_arguments(width, height);
    return yolov8n_face_with_landmarks::post_process(*outputs, v_scale, h_scale, v_pad, h_pad,
                                                     threshold);
}

FaceExtract::FaceExtract(yunet::YuNet yunet, std::unique_ptr<InferenceEngineTrait> detector,
                         std::unique_ptr<InferenceEngineTrait> embedder)
    : yunet_(std::move(yunet)), detector_(std::move(detector)), embedder_(std::move(embedder)) {}

Result<std::vector<Face>> FaceExtract::face_detect(const image_ops::Image& photo) const {
    const utils::FaceSettings settings = utils::read_settings();
    const RgbImage rgb = utils::to_rgb(photo);
    auto rows = detect(rgb, float(photo.width), float(photo.height), settings.decoder_threshold());
    if (!rows) return std::move(rows).error();
    std::vector<Face> faces;
    // No rows means no faces, which is a successful empty result and not an error.
    if (!*rows) return faces;
    for (const DetectionRow& row : **rows) {
        float score = row[4];
        // Alignment comes before verification because the verifier looks at the aligned face here,
        // not at the box crop.
        RgbImage aligned = landmark::align_face_image(rgb, row);
        RgbImage crop = utils::expanded_crop(rgb, row[0], row[1], row[2], row[3],
                                             settings.bbox_scale, settings.bbox_square);
        // A face scored 0.6 is checked: an empty answer drops it, a detection replaces 0.6 with
        // the verifier's score, and a failed call keeps the face at 0.6. With the light detector
        // the limit is 0, so its positive scores skip this step.
        if (score < verify_below()) {
            auto verified = yunet_.inference(aligned);
            if (verified) {
                if (verified->empty()) continue;
                score = verified->front().score;
            } else {
                tesvani::utils::log::debug(LOG_TARGET, "face kept unverified: {}", verified.error().describe());
            }
        }
        std::optional<std::vector<float>> embedding;
        if (auto features = embedder_->extract_features(aligned)) {
            embedding = std::move(*features);
        } else {
            tesvani::utils::log::debug(LOG_TARGET, "face without embedding: {}", features.error().describe());
        }
        // The images are moved out last, after the verifier and the embedder have read `aligned`.
        faces.push_back(Face{utils::to_image(std::move(crop)), utils::to_image(std::move(aligned)),
                             std::move(embedding), utils::Bbox{row[0], row[1], row[2], row[3], score}});
    }
    return faces;
}

Result<std::pair<std::vector<Face>, image_ops::Image>> FaceExtract::face_detect_with_image(
    const image_ops::Image& photo) const {
    auto reduced = image_ops::resize_image_opts(photo, DETECTOR_SIDE, DETECTOR_SIDE,
                                                image_ops::ResizeMode::Fit, 0, true);
    if (!reduced) return std::move(reduced).error();
    const utils::FaceSettings settings = utils::read_settings();
    // Detection sees the reduced copy but is given the photo's own size, so the rows fit crops cut
    // from the full-resolution photo.
    auto rows = detect(utils::to_rgb(*reduced), float(photo.width), float(photo.height),
                       settings.decoder_threshold());
    if (!rows) return std::move(rows).error();
    // Faces are cut from a full-size copy of the photo, made only when there are any: most
    // photos have none, and the copy of a 12-megapixel one is 36 MB.
    const bool found = *rows && !(*rows)->empty();
    const RgbImage src = found ? utils::to_rgb(photo) : RgbImage{};

    struct Candidate {
        RgbImage crop;
        RgbImage aligned;
        utils::Bbox bbox;
    };
    std::vector<Candidate> accepted;
    std::vector<Candidate> pending;
    if (*rows) {
        for (const DetectionRow& row : **rows) {
            // Boxes without width or height, or with swapped corners, are skipped before anything
            // is cut from them.
            if (row[0] >= row[2] || row[1] >= row[3]) continue;
            const float score = row[4];
            // Zero marks a face that still needs confirmation. At the 0.75 limit a score of 0.8 is
            // kept and accepted, while 0.6 becomes 0 and goes to `pending`.
            const float confidence = score < verify_below() ? 0.0f : score;
            Candidate candidate{utils::square_crop(src, row[0], row[1], row[2], row[3]),
                                landmark::align_face_image(src, row),
                                utils::Bbox{row[0], row[1], row[2], row[3], confidence}};
            (confidence > 0.0f ? accepted : pending).push_back(std::move(candidate));
        }
    }

    // The verifier runs only for faces below the threshold; without it (absent or failing)
    // those faces stay unconfirmed and are left out, and the sure ones are kept.
    if (!pending.empty()) {
        std::vector<RgbImage> pending_crops;
        pending_crops.reserve(pending.size());
        // The crops are copied because the candidates still need theirs afterwards. Keeping the
        // order lets answer i belong to candidate i.
        for (const auto& candidate : pending) pending_crops.push_back(candidate.crop);
        auto verified = yunet_.batch_inference(pending_crops);
        if (!verified) {
            tesvani::utils::log::debug(LOG_TARGET, "{} faces left unverified: {}", pending.size(),
                                       verified.error().describe());
        } else {
            for (size_t i = 0; i < pending.size(); ++i) {
                // A candidate without an answer, or whose answer holds no detection, is not
                // accepted.
                if (i >= verified->size() || !(*verified)[i]) continue;
                pending[i].bbox.confidence = (*verified)[i]->front().score;
                accepted.push_back(std::move(pending[i]));
            }
        }
    }

    // A face whose alignment gave nothing is embedded from its box crop; one with neither is
    // left out, so that one face cannot empty the batch for the others.
    std::erase_if(accepted, [](const Candidate& candidate) { return candidate.aligned.empty() && candidate.crop.empty(); });
    std::vector<RgbImage> aligned;
    aligned.reserve(accepted.size());
    for (const auto& candidate : accepted) aligned.push_back(candidate.aligned.empty() ? candidate.crop : candidate.aligned);
    // An empty batch never reaches the embedder, so a photo without accepted faces logs no
    // embedding failure.
    auto vectors = aligned.empty() ? Result<std::vector<std::vector<float>>>(std::vector<std::vector<float>>{})
                                   : embedder_->batch_extract_features(aligned);
    if (!vectors) {
        // Without embeddings the faces are still found, as a single detection keeps them.
        tesvani::utils::log::debug(LOG_TARGET, "faces without embedding: {}", vectors.error().describe());
        // With an empty list the index test below fails for each face, which leaves its embedding
        // absent.
        vectors = std::vector<std::vector<float>>{};
    }

    std::vector<Face> faces;
    faces.reserve(accepted.size());
    for (size_t i = 0; i < accepted.size(); ++i) {
        Candidate& candidate = accepted[i];
        const utils::Bbox& box = candidate.bbox;
        std::optional<std::vector<float>> embedding;
        // The square crop has served the verifier and the embedder by now, so it can be replaced.
        // At a scale of 1.0 it stays as the result; at 1.5 the face is cut again from the photo,
        // while the reported box is unchanged.
        if (settings.bbox_scale > 1.0f) {
            candidate.crop = utils::expanded_crop(src, box.x1, box.y1, box.x2, box.y2,
                                                  settings.bbox_scale, settings.bbox_square);
        }
        if (i < vectors->size()) embedding = std::move((*vectors)[i]);
        faces.push_back(Face{utils::to_image(std::move(candidate.crop)),
                             utils::to_image(std::move(candidate.aligned)), std::move(embedding),
                             box});
    }
    return std::pair<std::vector<Face>, image_ops::Image>{std::move(faces), std::move(*reduced)};
}

}  // namespace tesvani::nn::face
