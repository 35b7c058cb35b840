#pragma once

#include "image_ops/image.h"
#include "nn/rgb_image.h"
#include "utils/error.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The face box and the small conversions the face code shares.
namespace tesvani::nn::face::utils {

//! A face box in pixels of the photo given to detection, with the face score. Not clipped: x1
//! and y1 may be negative, x2 and y2 may lie beyond the photo.
struct Bbox {
    float x1 = 0;
    float y1 = 0;
    float x2 = 0;
    float y2 = 0;
    float confidence = 0;

    //! A copy of the part of the image inside the box, in the image's own pixel layout; an empty
    //! or inverted box gives an image of width or height 0. Never fails.
    image_ops::Image crop(const image_ops::Image& image) const;

    bool operator==(const Bbox&) const = default;
};

//! {"x1", "y1", "x2", "y2", "confidence"} in this order, each f32 widened to a double; a value
//! that is not finite is null.
nlohmann::ordered_json to_json(const Bbox& box);
//! The text of `to_json`: the stored form of a face box.
std::string to_json_text(const Bbox& box);
//! Reads an object with the five keys (others ignored) or an array of exactly five numbers.
tesvani::utils::Result<Bbox> from_json(const nlohmann::json& value);
//! Parses JSON text and reads it as `from_json` does; a repeated key of the box is an error.
tesvani::utils::Result<Bbox> from_json_text(std::string_view text);

//! A float truncated toward zero to u32: negative values and NaN give 0, values of 2^32 or
//! more give 4294967295. A plain cast of such values is undefined.
inline std::uint32_t saturate_u32(float value) {
    if (!(value > 0.0f)) return 0;
    if (value >= 4294967296.0f) return UINT32_MAX;
    return static_cast<std::uint32_t>(value);
}

//! A copy of the w x h pixels at (x, y), first clipped to the image: x = min(x, W),
//! w = min(w, W - x), likewise vertically.
RgbImage copy_region(const RgbImage& image, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                     std::uint32_t h);
image_ops::Image copy_region(const image_ops::Image& image, std::uint32_t x, std::uint32_t y,
                             std::uint32_t w, std::uint32_t h);

//! The image as 8-bit RGB pixels for the models.
RgbImage to_rgb(const image_ops::Image& image);
//! The model image as a decoded 8-bit RGB image; the pixels move.
image_ops::Image to_image(RgbImage&& image);

//! The detection settings, read from the environment on every call.
struct FaceSettings {
    //! TESVANI_FACE_SCORE_THR (default 0.2).
    float score_thr = 0.2f;
    //! TESVANI_FACE_BBOX_SCALE limited to 1 to 3 (default 1).
    float bbox_scale = 1.0f;
    //! TESVANI_FACE_BBOX_SQUARE: on unless unset, "", "0", "no" or "false".
    bool bbox_square = false;

    //! The threshold handed to the decoder: the fractional part of `score_thr`, sign kept.
    float decoder_threshold() const;
};

FaceSettings read_settings();

//! Parses a 32-bit float as the settings are written ("1.5", "-2", "1e3", "nan", "inf");
//! none when the whole text is not one number.
std::optional<float> parse_f32(std::string_view text);

//! Expanded crop of a box: grown k times around its centre, optionally squared, clipped.
RgbImage expanded_crop(const RgbImage& image, float x1, float y1, float x2, float y2, float k,
                       bool square);
//! Square crop with the box's larger side, centred on the box, started at the image edge when it
//! would start outside.
RgbImage square_crop(const RgbImage& image, float x1, float y1, float x2, float y2);

}  // namespace tesvani::nn::face::utils
