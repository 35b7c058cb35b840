/*
 * Answers three requests about one picture, read from a path or from an upload, with the faces in
 * it or its feature vector. A request first checks that the models it needs are present, then
 * decodes the picture, then runs them and wraps the result as `data`; the upload route also adds a
 * small WebP preview. A failed face detection is logged and gives an empty list, while a failed
 * feature extraction fails the request. `file_features` takes its arguments already parsed, so
 * `read_file_features_query` and `read_form` have to run before it.
 */
#include "server/route/app/probes.h"

#include "image_ops/fmt/webp.h"
#include "image_ops/open.h"
#include "image_ops/resize.h"
#include "nn/face.h"
#include "nn/face/utils.h"
#include "nn/image_feature_extract.h"
#include "nn/model_registry.h"
#include "server/read/json.h"
#include "server/read/query.h"
#include "utils/base64.h"
#include "utils/log.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace tesvani::server::route::app::desktop {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::server::route::app::desktop";
constexpr std::uint32_t PREVIEW_BOX = 256;

std::string dump(const nlohmann::ordered_json& value) {
    // Compact output; bytes that are not valid UTF-8 become U+FFFD, where the default error
    // handler would throw.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The faces of the picture at its own size; a detector that fails finds no face.
nlohmann::ordered_json faces_of(const image_ops::Image& picture) {
    // An explicit array, so that a picture without faces gives `[]`; a default-constructed value
    // would serialise as `null`.
    auto out = nlohmann::ordered_json::array();
    const auto extract = nn::face::FaceExtract::create();
    auto faces = extract.face_detect(picture);
    if (!faces) {
        utils::log::warn(LOG_TARGET, "face detection: {}", faces.error().describe());
        return out;
    }
    for (const auto& face : *faces) {
        nlohmann::ordered_json item;
        item["base64"] = nn::face::Face::to_base64(face.crop);
        // A face without an embedding stays in the list with `features` as `[]`, so its crop still
        // reaches the caller.
        item["features"] = face.embedding.value_or(std::vector<float>{});
        out.push_back(std::move(item));
    }
    return out;
}

utils::Result<nlohmann::ordered_json> features_of(const image_ops::Image& picture) {
    const auto extract = nn::image_feature_extract::FeatureExtract::create();
    auto features = extract.extract_features(nn::face::utils::to_rgb(picture));
    // Unlike in `faces_of`, a failure is passed up, as there is no vector to answer with.
    if (!features) return std::move(features).error();
    return nlohmann::ordered_json(std::move(*features));
}

namespace registry = nn::model_registry;

// Searching by a face needs faces found and embedded; an absent model is named, never "no faces".
utils::Result<void> require_face_models() {
    return registry::require({registry::Model::FaceDetector, registry::Model::FaceEmbedder}, "Face search");
}

utils::Result<void> require_feature_model() {
    return registry::require(registry::Model::ImageFeature, "Image search by a picture");
}

}  // namespace

utils::Result<ImageParam> ImageParam::from_json(const nlohmann::json& body) {
    try {
        ImageParam out;
        // What `field` throws is caught below and returned as an error, so a bad body does not
        // raise an exception in the caller.
        read::field(body, "image", out.image);
        return out;
    } catch (const std::exception& e) {
        return utils::Error(e.what());
    }
}

utils::Result<FileFeaturesParams, error::Error> read_file_features_query(const Request& request) {
    auto query = read::Query::of(request);
    if (!query) return std::move(query).error();
    auto face = query->boolean("face");
    if (!face) return std::move(face).error();
    // An absent `face` stays empty here; `file_features` takes that as false and answers with the
    // feature vector.
    return FileFeaturesParams{*face};
}

utils::Result<read::Multipart, error::Error> read_form(const Request& request) {
    return read::Multipart::of(request);
}

std::pair<std::uint32_t, std::uint32_t> preview_size(std::uint32_t width, std::uint32_t height) {
    // std::lround rounds halves away from zero. A sliver of a picture still gets one pixel.
    const auto scaled = [](std::uint32_t side, std::uint32_t longer) {
        // The side is multiplied by 256 / longer: 4000 x 3000 gives 256 x 192, and a small 100 x
        // 50 grows to 256 x 128. For 10000 x 10 the short side is 0.256, which rounds to 0 and is
        // raised to 1. `longer` must not be 0.
        const double value = double(PREVIEW_BOX) / double(longer) * double(side);
        return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(value)));
    };
    // A square picture takes this branch and comes out as 256 x 256.
    if (width <= height) return {scaled(width, height), PREVIEW_BOX};
    return {PREVIEW_BOX, scaled(height, width)};
}

utils::Result<std::string> preview(const image_ops::Image& picture) {
    // `preview_size` divides by the longer side, so a picture without pixels has to stop here.
    if (picture.width == 0 || picture.height == 0) return utils::Error("empty picture");
    const auto [width, height] = preview_size(picture.width, picture.height);
    auto resized = image_ops::resize_image_opts(picture, width, height, image_ops::ResizeMode::Exact, 1, false);
    if (!resized) return std::move(resized).error();
    // An unchanged size comes back in the decoder's layout.
    auto webp = image_ops::fmt::webp::image_convert(image_ops::fmt::webp::encodable(std::move(*resized)), 90);
    if (!webp) return std::move(webp).error();
    return "data:image/webp;base64," + utils::base64_encode(*webp);
}

error::HandlerResult get_face(ImageParam params) {
    // Has to come before `faces_of`, which turns a detector failure into an empty list and could
    // not report the missing model.
    if (auto models = require_face_models(); !models) return std::move(models).error();
    auto picture = image_ops::image_open(params.image);
    if (!picture) return std::move(picture).error();
    nlohmann::ordered_json out;
    out["data"] = faces_of(*picture);
    return Reply::json(dump(out));
}

error::HandlerResult get_features(ImageParam params) {
    if (auto model = require_feature_model(); !model) return std::move(model).error();
    auto picture = image_ops::image_open(params.image);
    if (!picture) return std::move(picture).error();
    auto features = features_of(*picture);
    if (!features) return std::move(features).error();
    nlohmann::ordered_json out;
    out["data"] = std::move(*features);
    return Reply::json(dump(out));
}

error::HandlerResult file_features(FileFeaturesParams params, read::Multipart form) {
    // Only the models of the requested branch are required: a missing face model does not stop a
    // feature request.
    auto models = params.face.value_or(false) ? require_face_models() : require_feature_model();
    if (!models) return std::move(models).error();
    // Only the first "file" field counts, whether or not it decodes; later fields stay unread.
    std::optional<image_ops::Image> picture;
    while (true) {
        auto part = form.next();
        if (!part) return std::move(part).error();
        if (!*part) break;
        if ((*part)->name != "file") continue;
        const auto data = (*part)->data;
        auto decoded = image_ops::image_open_buff(std::vector<std::uint8_t>(data.begin(), data.end()));
        // A failed decode leaves `picture` empty, so the reply is the same "no file" error as
        // without an upload; the reason goes only to the debug log.
        if (decoded) picture = std::move(*decoded);
        else utils::log::debug(LOG_TARGET, "uploaded picture: {}", decoded.error().describe());
        break;
    }
    if (!picture) return error::Error(utils::Error("no file"));

    // Made before a model runs, so that a picture that cannot be resized or encoded ends the
    // request early.
    auto previewed = preview(*picture);
    if (!previewed) return std::move(previewed).error();
    nlohmann::ordered_json out;
    if (params.face.value_or(false)) {
        out["data"] = faces_of(*picture);
    } else {
        auto features = features_of(*picture);
        if (!features) return std::move(features).error();
        out["data"] = std::move(*features);
    }
    out["base64"] = std::move(*previewed);
    return Reply::json(dump(out));
}

}  // namespace tesvani::server::route::app::desktop
