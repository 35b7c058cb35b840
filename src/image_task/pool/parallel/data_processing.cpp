/*
 * Analyses one photo with whichever models are loaded and stores the results in one transaction.
 * `Presence::detect` tells which models can be had without loading them, while `Models::load`
 * loads each on its own. `runner` decodes and hashes the photo, runs the models, writes the face
 * crops and then updates the rows that share the content hash. The face, blur and text steps need
 * the whole picture and come first; the feature, embedding, colour and thumbnail steps work from
 * the fitted one.
 */
#include "image_task/pool/parallel/data_processing.h"

#include "database/connection.h"
#include "database/database.h"
#include "database/items/embeddings.h"
#include "image_ops/hash.h"
#include "image_ops/open.h"
#include "image_ops/resize.h"
#include "image_task/pool/colors.h"
#include "nn/builtin_models.h"
#include "nn/face/utils.h"
#include "utils/dir.h"
#include "utils/hash.h"
#include "utils/log.h"
#include "utils/resource.h"
#include "utils/thumb.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <t1ha/t1ha.h>

#include <charconv>
#include <cmath>
#include <exception>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <type_traits>

namespace tesvani::image_task::pool::parallel::data_processing {
namespace {

namespace fs = std::filesystem;
using utils::Error;
using utils::Result;
using inference_source = nn::inference::engine::ort_inference::ModelSource;
using nn::builtin_models::BuiltinModel;

constexpr std::string_view LOG_TARGET = "tesvani_lib::image_task::pool::parallel::data_processing";
// Both ways to a fitted picture, `fit` and `open_hashed_fit`, must use this same edge, since the
// later steps don't know which of them made it.
constexpr std::uint32_t FIT_EDGE = 640;
constexpr std::uint32_t THUMB_EDGE = 144;

// A model call that threw instead of answering; the text describes what was thrown.
struct Crash {
    std::string payload;
};

// Runs one model call so that an exception thrown inside the model code cannot end the
// scanner thread: it comes back as a Crash.
template <typename F>
auto guard(F&& call) -> std::variant<decltype(call()), Crash> {
    try {
        // The answer is the first alternative of the variant, which `runner` reads with
        // `std::get<0>`; a `Result` that holds an error is still an answer, not a Crash.
        return call();
    } catch (const std::exception& e) {
        return Crash{e.what()};
    } catch (...) {
        return Crash{"unknown exception"};
    }
}

// Turns a failed lookup into an absent source, logged once per role, so that a caller can go on
// without this model.
std::optional<inference_source> builtin_source(BuiltinModel model, std::string_view role) {
    auto source = nn::builtin_models::source(model);
    if (source) return std::move(*source);
    log_missing_once(role, source.error().describe());
    return std::nullopt;
}

std::optional<std::string> clip_path() {
    auto path = utils::resource::try_weights_path(utils::resource::IMAGE_EMBEDDING_NAMES);
    if (path) return std::move(*path);
    log_missing_once("image embedding", path.error().describe());
    return std::nullopt;
}

std::string hex16(std::uint64_t value) { return utils::hash::to_hex(value); }

// Leaves the confidence out, so a face's key depends on its place in the picture and not on its
// score.
std::string box_text(const nn::face::utils::Bbox& box) {
    return fmt::format("{},{},{},{}", debug_float(box.x1), debug_float(box.y1), debug_float(box.x2),
                       debug_float(box.y2));
}

// The key of a face that has no embedding: the photo, its place in the list and its box.
std::string anonymous_key(const nn::face::Face& face, const std::string& file_hash, std::size_t index) {
    return fmt::format("None:{}:{}:{}", file_hash, index, box_text(face.bbox));
}

// When resizing fails the picture is returned at its own size, so the caller has a picture in
// either case.
image_ops::Image fit(const image_ops::Image& image) {
    auto fitted = image_ops::resize_image_opts(image, FIT_EDGE, FIT_EDGE, image_ops::ResizeMode::Fit, 2, true);
    return fitted ? std::move(*fitted) : image;
}

// `path` no longer exists (or cannot be read): the analysis cannot start.
bool exists(const std::string& path) {
    std::error_code ec;
    (void)fs::status(path, ec);
    return !ec;
}

// A deadline reached exactly counts as past. The steady clock keeps changes of the system time
// from moving it.
bool past(std::chrono::steady_clock::time_point deadline) {
    return std::chrono::steady_clock::now() >= deadline;
}

}  // namespace

void log_missing_once(std::string_view model, std::string_view detail) {
    static std::mutex mutex;
    static std::set<std::string, std::less<>> logged;
    {
        std::lock_guard lock(mutex);
        // Inserting and testing in one step under the lock lets a single thread win for each model
        // name; the warning itself is written after the lock is released.
        if (!logged.emplace(model).second) return;
    }
    utils::log::warn(LOG_TARGET, "model {} has no weights, its step is skipped: {}", model, detail);
}

Presence Presence::detect() {
    // Every pass asks: the folder list, which reads the current directory, is made once for all.
    const auto folders = utils::resource::weights_folders();
    // Gives false when the folder list could not be made, so that a model then counts as present
    // only if it is compiled in.
    auto found = [&](std::span<const std::string_view> names) {
        return folders && utils::resource::search(*folders, names).has_value();
    };
    // A weights file in one of the folders or a copy embedded in the program is enough.
    auto present = [&](BuiltinModel model) {
        const auto name = nn::builtin_models::file_name(model);
        return found({&name, 1}) || nn::builtin_models::embedded(model).has_value();
    };
    Presence p;
    // Detection alone decides here: the embedding, verification and landmark models are extras
    // that `load_face` can do without.
    p.face = present(BuiltinModel::Yolov8nFace) || present(BuiltinModel::LightFaceDetector);
    p.feature = present(BuiltinModel::ImageFeature);
    p.blur = present(BuiltinModel::BlurDetector);
    p.clip = found(utils::resource::IMAGE_EMBEDDING_NAMES);
    // The text models are compiled in.
    p.ocr = true;
    return p;
}

// Gives nothing only when the chosen detector has no weights. Missing embedding or verification
// weights are passed on as absent sources, which is why later code must handle a face without an
// embedding.
std::optional<nn::face::FaceExtract> load_face() {
    nn::face::FaceModels sources{std::nullopt, builtin_source(BuiltinModel::ArcFace, "face embedding"),
                                 builtin_source(BuiltinModel::YuNet, "face verification")};
    if (nn::builtin_models::face_detector() == BuiltinModel::LightFaceDetector) {
        sources.light_detector = builtin_source(BuiltinModel::LightFaceDetector, "face detection");
        if (!sources.light_detector) return std::nullopt;
        // Landmarks are looked up for the light detector alone, so their absence is not logged
        // when the other detector is chosen.
        sources.landmarks = builtin_source(BuiltinModel::FaceLandmarks, "face landmarks");
    } else {
        sources.detector = builtin_source(BuiltinModel::Yolov8nFace, "face detection");
        if (!sources.detector) return std::nullopt;
    }
    return nn::face::FaceExtract::create(sources);
}

std::optional<nn::image_feature_extract::FeatureExtract> load_feature() {
    auto source = builtin_source(BuiltinModel::ImageFeature, "image features");
    if (!source) return std::nullopt;
    return nn::image_feature_extract::FeatureExtract::create(*source);
}

std::optional<nn::ocr::OCR> load_ocr() {
    auto ocr = nn::ocr::OCR::create();
    // Text recognition needs both halves: one that finds text without reading it, or the reverse,
    // counts as no model.
    if (ocr.has_detector() && ocr.has_recogniser()) return ocr;
    log_missing_once("text recognition", nn::ocr::NOT_INITIALISED);
    return std::nullopt;
}

std::optional<nn::blur_detector::BlurDetectorNet> load_blur() {
    auto source = builtin_source(BuiltinModel::BlurDetector, "blur detection");
    if (!source) return std::nullopt;
    return nn::blur_detector::BlurDetectorNet::create(*source);
}

std::optional<nn::siglip::Siglip> load_clip() {
    auto path = clip_path();
    if (!path) return std::nullopt;
    // The first two sources stay absent because the analysis asks this model for image embeddings
    // only.
    return nn::siglip::Siglip::create(std::nullopt, std::nullopt, std::move(path));
}

// Each field is filled independently, so a model that is missing leaves its own field empty and
// the others usable. `runner` tests each field before it uses it.
Models Models::load() {
    Models models;
    models.face = load_face();
    models.feature = load_feature();
    models.ocr = load_ocr();
    models.blur = load_blur();
    models.clip = load_clip();
    return models;
}

Presence Models::presence() const {
    // Filled by position: the order must follow the fields of `Presence`. They are all truth
    // values, so a swapped pair would compile unnoticed.
    return {face.has_value(), feature.has_value(), ocr.has_value(), blur.has_value(), clip.has_value()};
}

// Writes a float as the shortest text that reads back to the same value, in plain decimals or with
// an exponent by magnitude. The text is hashed into the names of face crops, so a change of even
// one character here gives the same face another file name.
std::string debug_float(float value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // Zero is settled here because it would otherwise fall under the small-magnitude branch below
    // and come out as `0e0`. The sign of a negative zero is kept.
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    // The shortest digits that read back as this float, and their decimal exponent.
    char buffer[64];
    // Scientific form separates digits and exponent: 1500 gives `1.5e+03`, from which the lines
    // below take the digits `15` and the exponent 3.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    (void)ec;
    std::string text(buffer, end);
    const bool negative = text[0] == '-';
    if (negative) text.erase(0, 1);
    const auto e_at = text.find('e');
    const int exponent = std::stoi(text.substr(e_at + 1));
    std::string digits = text.substr(0, e_at);
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    std::string out = negative ? "-" : "";
    // Compared in single precision: 1e-4f itself is written in full.
    const float magnitude = std::fabs(value);
    if (magnitude < 1e-4f || magnitude >= 1e16f) {
        out += digits.substr(0, 1);
        // A single digit gets no point: 1e16 is written `1e16`, while 0.000015 is written
        // `1.5e-5`.
        if (digits.size() > 1) out += "." + digits.substr(1);
        return out + "e" + std::to_string(exponent);
    }
    // Pads with one zero fewer than the exponent's size: 0.0015 has digits `15` and exponent -3,
    // so two zeros go in between and the result is `0.0015`.
    if (exponent < 0) return out + "0." + std::string(std::size_t(-exponent - 1), '0') + digits;
    const std::size_t whole = std::size_t(exponent) + 1;
    // The digits end before the decimal point, so zeros fill the gap: for 1500, `whole` is 4, two
    // zeros follow `15`, and the text is `1500.0`.
    if (digits.size() <= whole) return out + digits + std::string(whole - digits.size(), '0') + ".0";
    // The point falls inside the digits: 12.25 has digits `1225` and `whole` 2, which gives
    // `12.25`.
    return out + digits.substr(0, whole) + "." + digits.substr(whole);
}

// Names a crop by its embedding where there is one, so equal embeddings give equal names. Without
// one, the photo's hash, the face's index and its box tell the faces apart.
std::string crop_name(const nn::face::Face& face, const std::string& file_hash, std::size_t index) {
    std::string text;
    if (face.embedding) {
        text = "Some([";
        for (std::size_t i = 0; i < face.embedding->size(); ++i) {
            if (i) text += ", ";
            text += debug_float((*face.embedding)[i]);
        }
        text += "])";
    } else {
        text = anonymous_key(face, file_hash, index);
    }
    return hex16(t1ha::t1ha0(text.data(), text.size(), 42));
}

std::string face_hash(const nn::face::Face& face, const std::string& features_text,
                      const std::string& file_hash, std::size_t index) {
    // `features_text` is `null` for each face without an embedding, so hashing it would give them
    // all one hash; the anonymous key is used instead.
    const std::string text = face.embedding ? features_text : anonymous_key(face, file_hash, index);
    return utils::hash::quick_hash(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string box_json(const nn::face::utils::Bbox& box) {
    // Rounded in double so that the stored decimals are the short ones (0.7812, not the float's
    // widened value).
    auto whole = [](float v) -> nlohmann::json {
        // JSON has no form for NaN or infinity, so such a coordinate is stored as null.
        if (!std::isfinite(v)) return nullptr;
        // Rounds halves away from zero and stays a double, so 12.5 is stored as `13.0`, with its
        // decimal point.
        return std::round(double(v));
    };
    // The ordered type keeps the keys as inserted; the plain one would sort them and put
    // `confidence` first.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["x1"] = whole(box.x1);
    out["y1"] = whole(box.y1);
    out["x2"] = whole(box.x2);
    out["y2"] = whole(box.y2);
    if (std::isfinite(box.confidence)) {
        // Keeps four decimals: 0.91236 is scaled to 9123.6, rounded to 9124 and stored as 0.9124.
        out["confidence"] = std::round(double(box.confidence) * 10000.0) / 10000.0;
    } else {
        out["confidence"] = nullptr;
    }
    return out.dump();
}

// Saves each face's crop and builds its database record. A face whose folder or crop cannot be
// written is logged and left out, so the result can be shorter than `faces`; the index used in the
// keys stays the place in the detected list.
std::vector<database::items::faces::Face> faces_convert(std::vector<nn::face::Face> faces,
                                                        const std::string& file_hash,
                                                        const std::string& rgba_hash,
                                                        std::string_view log_target) {
    std::vector<database::items::faces::Face> out;
    const fs::path folder = utils::dir::cache("face");
    for (std::size_t i = 0; i < faces.size(); ++i) {
        const nn::face::Face& face = faces[i];
        const fs::path path = folder / (crop_name(face, file_hash, i) + ".webp");
        std::error_code ec;
        // Checked for each face, so a folder that disappears during the loop is made again, and a
        // failure costs that face and not the whole list.
        if (!fs::exists(path.parent_path(), ec)) {
            fs::create_directories(path.parent_path(), ec);
            if (ec) {
                utils::log::error(log_target, "创建人脸缓存目录失败: {}", ec.message());
                continue;
            }
        }
        if (auto saved = nn::face::Face::save(face.crop, path); !saved) {
            utils::log::error(log_target, "保存人脸图片失败: \"{}\"", path.string());
            continue;
        }
        database::items::faces::Face record;
        const std::string features =
            face.embedding ? database::items::embeddings::vector_to_json(*face.embedding).dump() : "null";
        record.path = path.string();
        record.features.text = features;
        record.b_box.text = box_json(face.bbox);
        record.file_hash = file_hash;
        record.face_hash = face_hash(face, features, file_hash, i);
        record.rgba_hash = rgba_hash;
        out.push_back(std::move(record));
    }
    return out;
}

// Builds the SET list and its parameters side by side, as the placeholders are matched by
// position. With only features and faces given, the parameters are features, faces, colors,
// rgba_hash and, for the WHERE clause, the file hash.
Result<void> update_images(database::Session& transaction, const std::string& file_hash, ImageColumns columns) {
    std::string set;
    database::Params params;
    auto column = [&](std::string_view name, std::optional<database::Value>& value) {
        // An absent value leaves its column out of the statement, so what is stored there stays;
        // this is how a failed step keeps the earlier result.
        if (!value) return;
        set += std::string(name) + " = ?, ";
        params.push_back(std::move(*value));
    };
    column("features", columns.features);
    column("faces", columns.faces);
    column("ocr", columns.ocr);
    set += "colors = ?, ";
    params.emplace_back(std::move(columns.colors));
    column("quality", columns.quality);
    // These assignments are always present and end the list without a comma, which closes the
    // trailing `, ` left by whatever came before. `color_features` is emptied each time new
    // colours are stored.
    set += "rgba_hash = ?, color_features = NULL";
    params.emplace_back(std::move(columns.rgba_hash));
    // Must be the last parameter, since it fills the WHERE clause. Every row with this content
    // hash is updated, so copies of one photo share the result.
    params.emplace_back(file_hash);
    auto updated = transaction.execute("UPDATE images SET " + set + " WHERE file_hash = ?", params);
    if (!updated) return Error(fmt::format("更新图片数据失败: {}", updated.error().describe()));
    return utils::ok();
}

// An error means that the photo could not be opened or the transaction failed; a model that fails
// does not end the run. The database is opened after the model steps, so no transaction is held
// while they compute.
Result<Outcome> runner(const FileImage& image, const Models& models, const Context& context) {
    const std::string& path = image.path;
    if (!exists(path)) return Error(fmt::format("文件不存在: {}", path));
    // Face, blur and text detection read the whole picture; without them the picture is
    // hashed and fitted as its rows are decoded and never held whole.
    const bool whole = models.face || models.blur || models.ocr;
    // The text detector takes runs in turns; a scanner waits for its place before it decodes,
    // so that the scanners waiting for the detector hold no photo.
    std::optional<nn::ocr::OCR::Place> place;
    if (models.ocr) place.emplace(models.ocr->take_place());
    std::optional<image_ops::Image> decoded;
    std::optional<image_ops::Image> fitted;
    std::string rgba_hash;
    if (whole) {
        auto opened = image_ops::image_open(path);
        if (!opened) return Error(fmt::format("打开图片失败 {}: {}", path, opened.error().message()));
        decoded = std::move(*opened);
        // Also the reference against which the photo is checked if text recognition has to open it
        // again.
        rgba_hash = image_ops::image_hash(*decoded);
    } else {
        auto scanned = image_ops::open_hashed_fit(path, FIT_EDGE);
        if (!scanned) return Error(fmt::format("打开图片失败 {}: {}", path, scanned.error().message()));
        rgba_hash = std::move(scanned->hash);
        // On this path `decoded` stays empty, so `fitted` must be set here: the fallback to `fit`
        // further down reads `decoded`.
        fitted = std::move(scanned->fitted);
    }

    // A step whose model fails or throws fails only its own column, which stays as stored and
    // so is taken again by a later pass; the other steps' results are stored. A step gives its
    // value, or nothing once its failure is logged.
    const auto step = [&](std::string_view name, auto&& call) {
        auto outcome = guard(call);
        using Value = std::remove_cvref_t<decltype(*std::get<0>(outcome))>;
        if (auto* crash = std::get_if<Crash>(&outcome)) {
            utils::log::warn(LOG_TARGET, "{}发生 panic {}: {}", name, path, crash->payload);
            return std::optional<Value>{};
        }
        auto& result = std::get<0>(outcome);
        if (!result) {
            utils::log::warn(LOG_TARGET, "{}失败 {}: {}", name, path, result.error().describe());
            return std::optional<Value>{};
        }
        return std::optional<Value>(std::move(*result));
    };
    std::vector<nn::face::Face> faces;
    // Tells a photo without faces from a failed detection, as `faces` is empty in both cases.
    bool faces_found = false;
    if (models.face) {
        // `decoded` is set whenever one of the face, blur or text models is loaded, so these three
        // steps may read it without a test.
        if (auto detected = step("人脸检测", [&] { return models.face->face_detect_with_image(*decoded); })) {
            faces = std::move(detected->first);
            // The detector hands back the fitted picture it made, which saves a second resize.
            fitted = std::move(detected->second);
            faces_found = true;
        }
    }
    // Reached empty only when the whole picture was decoded and face detection was absent or
    // failed.
    if (!fitted) fitted = fit(*decoded);
    const nn::RgbImage fitted_rgb = nn::face::utils::to_rgb(*fitted);

    std::optional<double> quality;
    if (models.blur) {
        const nn::RgbImage decoded_rgb = nn::face::utils::to_rgb(*decoded);
        if (auto graded = step("模糊检测", [&] { return models.blur->is_blur(decoded_rgb); })) {
            // The sign carries the verdict: a score of 0.8 is stored as -0.8 when the photo is
            // judged blurred and as 0.8 when it is not.
            quality = double(graded->first ? -graded->second : graded->second);
        }
    }

    std::optional<std::string> text;
    if (models.ocr) {
        // The photo and its place go while the text detector runs; the photo is decoded again
        // only when it has text, and must be the picture the detector read.
        const nn::ocr::OCR::Reopen again = [&]() -> Result<image_ops::Image> {
            auto opened = image_ops::image_open(path);
            if (!opened) return Error(fmt::format("打开图片失败 {}: {}", path, opened.error().message()));
            if (image_ops::image_hash(*opened) != rgba_hash) return Error(fmt::format("图片在识别文字期间已被修改: {}", path));
            return std::move(*opened);
        };
        // Moves the photo and the place away, so this must stay the last step that reads
        // `decoded`; the face and blur steps have to come before it.
        text = step("OCR识别", [&] { return models.ocr->inference(std::move(*decoded), std::move(*place), again); });
    }

    // What follows reads the fitted picture only.
    decoded.reset();
    place.reset();

    std::optional<std::vector<float>> features;
    if (models.feature) features = step("图像特征提取", [&] { return models.feature->extract_features(fitted_rgb); });

    std::optional<std::vector<float>> embedding;
    if (models.clip) {
        if (auto embedded = step("CLIP嵌入提取", [&] { return models.clip->image_embedding(fitted_rgb); })) {
            embedding = std::move(embedded->data);
        }
    }

    const std::string colors = nlohmann::json(colors::image_colors(*fitted)).dump();
    // Counted before the list is moved away, and from what was detected, so a crop that could not
    // be saved still counts.
    const std::size_t face_count = faces.size();
    auto records = faces_convert(std::move(faces), image.file_hash, rgba_hash, LOG_TARGET);

    // The deadline is tested between stages and does not interrupt a running model. A late run
    // stops here before it asks for a connection.
    if (past(context.deadline)) return Outcome::TimedOut;
    auto pool = context.connection ? context.connection() : database::writeable();
    if (!pool) return Error(fmt::format("获取数据库连接失败: {}", pool.error().message()));
    auto tx = pool->begin();
    if (!tx) return Error(fmt::format("开始事务失败: {}", tx.error().message()));
    // Getting the connection and starting the transaction can take time, so the deadline is tested
    // again before the first write.
    if (past(context.deadline)) return Outcome::TimedOut;

    if (embedding && !embedding->empty()) {
        auto inserted = database::items::embeddings::Embedding::insert(*tx, image.file_hash, std::move(*embedding));
        if (!inserted) {
            // A failed insert is logged and the other results are still written.
            utils::log::error(LOG_TARGET, "保存图片嵌入失败: {}", inserted.error().describe());
        } else if (*inserted == 0) {
            // A re-analysis keeps the stored embedding.
            utils::log::debug(LOG_TARGET, "保存图片嵌入失败: embedding of {} exists", image.file_hash);
        }
    }
    if (faces_found) (void)database::items::faces::Face::create_many(std::move(records), *tx);

    ImageColumns columns;
    if (features) columns.features = database::items::embeddings::vector_to_json(*features).dump();
    // A photo in which no face was found stores 0; after a failed detection the column is left out
    // and keeps its value.
    if (faces_found) columns.faces = std::int64_t(face_count);
    if (text) columns.ocr = database::Value(std::move(*text));
    if (quality) columns.quality = database::Value(*quality);
    columns.colors = colors;
    columns.rgba_hash = rgba_hash;
    if (auto updated = update_images(*tx, image.file_hash, std::move(columns)); !updated) return std::move(updated).error();
    // The last point at which a late run can give up: it returns without committing what it wrote
    // in the transaction.
    if (past(context.deadline)) return Outcome::TimedOut;
    if (auto committed = tx->commit(); !committed) {
        return Error(fmt::format("提交事务失败: {}", committed.error().message()));
    }

    // Made after the commit and from the fitted picture, so no further decode is needed. A failure
    // is only logged, because the analysis is already stored and the outcome is still Done.
    if (auto thumb = utils::thumb::thumbnail_image(path, THUMB_EDGE, *fitted); !thumb) {
        utils::log::warn(LOG_TARGET, "创建缩略图失败 {}: {}", path, thumb.error().describe());
    }
    return Outcome::Done;
}

}  // namespace tesvani::image_task::pool::parallel::data_processing
