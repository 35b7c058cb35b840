#pragma once

#include "image_ops/image.h"
#include "server/error.h"
#include "server/read/multipart.h"
#include "server/request.h"
#include "utils/error.h"

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

// Face and feature probes of one picture the user picked outside the library: nothing is
// stored and the database is not touched. The models are built for each request.
namespace tesvani::server::route::app::desktop {

//! Body of /get_face and /get_features: the path of a picture on this machine.
struct ImageParam {
    std::string image;

    static utils::Result<ImageParam> from_json(const nlohmann::json& body);
};

//! Query of /file_features: faces when `face` is true, else the image-feature vector.
struct FileFeaturesParams {
    std::optional<bool> face;
};

//! Reads `FileFeaturesParams`: `face` only "true" or "false" (400 otherwise).
utils::Result<FileFeaturesParams, error::Error> read_file_features_query(const Request& request);
//! Reads the body as multipart form data (400 when it is not).
utils::Result<read::Multipart, error::Error> read_form(const Request& request);

//! The size of the preview of a `width` x `height` picture: the longer side 256, the other in
//! proportion, rounded half away from zero and never below 1.
std::pair<std::uint32_t, std::uint32_t> preview_size(std::uint32_t width, std::uint32_t height);
//! "data:image/webp;base64," and the WebP (quality 90) of the picture fitted into 256 x 256.
utils::Result<std::string> preview(const image_ops::Image& picture);

//! POST /get_face: {"data": [{"base64", "features"}, ...]} of the picture at the path.
error::HandlerResult get_face(ImageParam params);
//! POST /get_features: {"data": [384 numbers]} of the picture at the path.
error::HandlerResult get_features(ImageParam params);
//! POST /file_features: faces or features of the first "file" field, with its preview.
error::HandlerResult file_features(FileFeaturesParams params, read::Multipart form);

}  // namespace tesvani::server::route::app::desktop
