#pragma once

#include "nn/inference/float_array.h"
#include "utils/error.h"

#include <array>
#include <optional>
#include <vector>

// Decoding of the face detector's three output levels into face rows.
namespace tesvani::nn::face::yolov8n_face_with_landmarks {

//! One face: x1, y1, x2, y2, confidence, class index (0), then x, y, visibility of each of the
//! five landmarks; photo pixels, not clipped.
using DetectionRow = std::array<float, 21>;

//! Decodes the outputs (levels of 1 x 80 x n x n for n = 80, 40, 20, in any order, repeats
//! allowed) into faces with a confidence strictly above `score_threshold`, overlapping ones
//! suppressed, best first. An input point (u, v) maps to ((u - horizontal_padding) *
//! horizontal_scale, (v - vertical_padding) * vertical_scale). None when no face survives; an
//! error for outputs of another form or holding a value that is not finite. Pure function.
tesvani::utils::Result<std::optional<std::vector<DetectionRow>>> post_process(
    const std::vector<inference::FloatArray>& outputs, float vertical_scale, float horizontal_scale,
    float vertical_padding, float horizontal_padding, float score_threshold);

//! The decoder's scales and paddings for a photo of the given size (fitted into 640 x 640 and
//! centred): (vertical scale, horizontal scale, vertical padding, horizontal padding).
std::array<float, 4> letterbox_arguments(float width, float height);

}  // namespace tesvani::nn::face::yolov8n_face_with_landmarks
