#pragma once

#include "database/items/faces.h"
#include "database/value.h"
#include "image_task/pool/file_image.h"
#include "nn/blur_detector.h"
#include "nn/face.h"
#include "nn/image_feature_extract.h"
#include "nn/ocr/ocr.h"
#include "nn/siglip.h"
#include "utils/error.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tesvani::database {
class Connection;
class Session;
}

// The analysis of one indexed image with a private model set: pixel hash, colours, faces,
// features, embedding, quality and text, stored in one transaction, then the thumbnail.
namespace tesvani::image_task::pool::parallel::data_processing {

//! Which models have weights now. A model without weights is skipped by the analysis, and its
//! columns are not counted when deciding whether a row is analysed.
struct Presence {
    bool face = false;
    bool feature = false;
    bool ocr = false;
    bool blur = false;
    bool clip = false;

    //! Looks the weights up in the model folders (and the compiled-in models). Blocking.
    static Presence detect();
};

//! One scanner's model set; an absent member is a model without weights.
struct Models {
    std::optional<nn::face::FaceExtract> face;
    std::optional<nn::image_feature_extract::FeatureExtract> feature;
    std::optional<nn::ocr::OCR> ocr;
    std::optional<nn::blur_detector::BlurDetectorNet> blur;
    std::optional<nn::siglip::Siglip> clip;

    //! Loads the models that have weights, in the order face, feature, text, blur, embedding.
    //! Each missing model is logged once per process. Blocking; never fails.
    static Models load();
    //! Which members are present.
    Presence presence() const;
};

//! Each model of the set alone, as `Models::load` builds it; none when it has no weights.
std::optional<nn::face::FaceExtract> load_face();
std::optional<nn::image_feature_extract::FeatureExtract> load_feature();
std::optional<nn::ocr::OCR> load_ocr();
std::optional<nn::blur_detector::BlurDetectorNet> load_blur();
std::optional<nn::siglip::Siglip> load_clip();

//! Logs, once per process, that a model has no weights and its step is skipped.
void log_missing_once(std::string_view model, std::string_view detail);

//! The analysis columns written on every row of a content hash. An absent member is the column
//! of a model without weights: it is left as it is.
struct ImageColumns {
    std::optional<database::Value> features;
    std::optional<database::Value> faces;
    std::optional<database::Value> ocr;
    std::optional<database::Value> quality;
    std::string colors;
    std::string rgba_hash;
};

//! Updates the rows of `file_hash` (soft-deleted ones too) inside the caller's transaction;
//! `color_features` becomes NULL. Fails with "更新图片数据失败: {}".
utils::Result<void> update_images(database::Session& transaction, const std::string& file_hash,
                                  ImageColumns columns);

//! What became of an analysis that did not fail.
enum class Outcome { Done, TimedOut };

//! What the analysis needs besides the image and the models.
struct Context {
    //! The read-write pool; defaults to the process-wide one.
    std::function<utils::Result<database::Connection>()> connection;
    //! Past this point the analysis gives up where it waits (the database): it rolls back and
    //! writes no thumbnail. A model call is never cut.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

//! Analyses one image and stores its results for every row of its content hash. Blocking; the
//! models are only read. Fails with "文件不存在: {}", "打开图片失败 {}: {}" or a database error;
//! a model that fails or throws is logged and fails only its own column, which keeps what was
//! stored, while the other steps' results are stored.
utils::Result<Outcome> runner(const FileImage& image, const Models& models, const Context& context);

//! The face rows of one photo in detection order; each face's crop is written to the cache
//! first ("face/<name>.webp"), and a face whose crop cannot be written is left out.
std::vector<database::items::faces::Face> faces_convert(std::vector<nn::face::Face> faces,
                                                        const std::string& file_hash,
                                                        const std::string& rgba_hash,
                                                        std::string_view log_target);

//! The crop file name of a face (16 hex digits). With an embedding it is the hash of the
//! embedding's text, so equal embeddings share a file; without one it is drawn from the photo's
//! content hash, the face's index and its box, so such faces never overwrite one another.
std::string crop_name(const nn::face::Face& face, const std::string& file_hash, std::size_t index);

//! `face_hash` of a face row: the hash of its features' JSON text, or for a face without
//! embedding of the photo's content hash, index and box.
std::string face_hash(const nn::face::Face& face, const std::string& features_text,
                      const std::string& file_hash, std::size_t index);

//! A float as written in the crop name's text: shortest round trip, at least one decimal, the
//! exponent form below 1e-4 or from 1e16 ("1.0", "0.25", "1e-5", "2.5e-7", "NaN", "inf").
std::string debug_float(float value);

//! The stored face box: coordinates rounded to whole pixels, the score to 4 decimals.
std::string box_json(const nn::face::utils::Bbox& box);

}  // namespace tesvani::image_task::pool::parallel::data_processing
