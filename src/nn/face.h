#pragma once

#include "image_ops/image.h"
#include "nn/face/rfb.h"
#include "nn/face/utils.h"
#include "nn/face/yunet.h"
#include "nn/inference/engine/engine.h"
#include "nn/inference/engine/ort_inference.h"
#include "utils/error.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Faces of a photo: detection, verification of uncertain faces, alignment, crops and embeddings.
namespace tesvani::nn::face {

//! One detected face; owns its images and vector.
struct Face {
    //! The photo around the face, 8-bit RGB (expanded or square crop).
    image_ops::Image crop;
    //! The face aligned to 112 x 112, 8-bit RGB; the plain box crop when alignment failed (then
    //! of the box's size, possibly 0 wide or high).
    image_ops::Image aligned;
    //! 512 values from the embedder; absent when it failed for this face.
    std::optional<std::vector<float>> embedding;
    //! The detector's box; the score is the verifier's when it confirmed the face.
    utils::Bbox bbox;

    //! Writes the image's WebP encoding (quality 90) to `path`, through a temporary file beside it
    //! and a rename, so a crash never leaves a truncated file. Only 8-bit RGB and RGBA images
    //! encode ("Unimplemented" otherwise).
    static tesvani::utils::Result<void> save(const image_ops::Image& image,
                                             const std::filesystem::path& path);
    //! Standard Base64 of the image's WebP encoding (quality 90); empty when the image does not
    //! encode (face images always do).
    static std::string to_base64(const image_ops::Image& image);
};

//! Where each model loads from; an absent one leaves its engine without session.
struct FaceModels {
    std::optional<inference::engine::ort_inference::ModelSource> detector;
    std::optional<inference::engine::ort_inference::ModelSource> embedder;
    std::optional<inference::engine::ort_inference::ModelSource> verifier;
    //! The light detector and its landmark network, used when `detector` is absent.
    std::optional<inference::engine::ort_inference::ModelSource> light_detector = std::nullopt;
    std::optional<inference::engine::ort_inference::ModelSource> landmarks = std::nullopt;

    //! The built-in models: files of the model folders, else compiled in; the light detector
    //! only when the named one is absent. A model with neither is absent and one warning names
    //! its file.
    static FaceModels builtin();
};

//! The face extractor. Read only after construction: one extractor may serve one thread at a
//! time; owners build one and reuse it.
class FaceExtract {
public:
    //! Faces scored below this by the detector go to the verifier.
    static constexpr float VERIFY_THRESHOLD = 0.75f;

    //! Over the built-in models. Never fails: a model that cannot load leaves its engine without
    //! session and its calls fail.
    static FaceExtract create();
    static FaceExtract create(const FaceModels& models);
    //! Over engines of the caller's own (the detector's and the embedder's).
    FaceExtract(yunet::YuNet yunet, std::unique_ptr<inference::engine::InferenceEngineTrait> detector,
                std::unique_ptr<inference::engine::InferenceEngineTrait> embedder);

    //! The faces of the photo (any pixel layout) at its own size, best first; one verifier and one
    //! embedder run per face (the light detector's faces are not verified). Fails when the
    //! detector fails.
    tesvani::utils::Result<std::vector<Face>> face_detect(const image_ops::Image& photo) const;

    //! Detects on the photo fitted into 640 x 640 and returns the faces with that reduced copy.
    //! Boxes, crops and aligned faces are in the given photo's pixels, at its full resolution.
    //! Faces scored 0.75 or more come first, then the verified ones; the verifier runs once over
    //! the faces below 0.75, when there are any (without it they are left out), and the embedder
    //! once over all faces (a face whose alignment gave nothing is embedded from its box crop,
    //! one with neither is left out; without the embedder the faces have no embedding). Fails
    //! when the resize or the detector fails.
    tesvani::utils::Result<std::pair<std::vector<Face>, image_ops::Image>> face_detect_with_image(
        const image_ops::Image& photo) const;

private:
    //! Detector rows of the image, in the pixels of a width x height photo it was scaled from.
    tesvani::utils::Result<std::optional<std::vector<yolov8n_face_with_landmarks::DetectionRow>>> detect(
        const RgbImage& input, float width, float height, float threshold) const;
    //! Faces scored below this go to the verifier.
    float verify_below() const { return light_ ? 0.0f : verify_threshold_; }

    yunet::YuNet yunet_;
    std::unique_ptr<inference::engine::InferenceEngineTrait> detector_;
    //! In place of `detector_` when the named detector is absent.
    std::optional<rfb::Detector> light_;
    std::unique_ptr<inference::engine::InferenceEngineTrait> embedder_;
    float verify_threshold_ = VERIFY_THRESHOLD;
};

}  // namespace tesvani::nn::face
