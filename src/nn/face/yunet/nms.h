#pragma once

#include "nn/inference/float_array.h"
#include "utils/error.h"

#include <array>
#include <cstdint>
#include <vector>

// Decoding and suppression of the face verifier's outputs.
namespace tesvani::nn::face::yunet::nms {

//! The surviving candidates of one image, in canvas pixels, best first: rows of x1, y1, x2, y2,
//! score, class index, and the matching rows of five landmark points (x, y pairs).
struct ImageResult {
    std::vector<std::array<float, 6>> detections;
    std::vector<std::array<float, 10>> points;
};

//! The suppression settings.
struct NMS {
    //! Least score (class probability x objectness) of a candidate.
    float score_threshold = 0.7f;
    //! Overlap above which the lower-scored candidate goes, when suppression runs class by class
    //! (10000 candidates or more); below that the fixed 0.45 applies.
    float nms_threshold = 0.4f;

    //! One result per image of the batch, from the outputs "x_cls" (B x A x C), "x_box"
    //! (B x A x 4), "x_obj" (B x A) and "x_kpt" (B x A x 10). Fails on outputs of another form,
    //! disagreeing batches or anchors, or a class probability that is NaN.
    tesvani::utils::Result<std::vector<ImageResult>> call(const inference::FloatArray& cls,
                                                          const inference::FloatArray& boxes,
                                                          const inference::FloatArray& obj,
                                                          const inference::FloatArray& points) const;
};

//! Greedy suppression: indices of the kept boxes (x1, y1, x2, y2), best score first; a box goes
//! when its overlap with a kept one is strictly above `threshold`. Scores must not be NaN.
std::vector<uint32_t> nms(const std::vector<std::array<float, 4>>& boxes,
                          const std::vector<float>& scores, float threshold);

//! Overlap of two boxes as the suppression measures it (+1e-6 in the denominator).
float iou(const std::array<float, 4>& a, const std::array<float, 4>& b);

//! One face found by the verifier, in pixels of the examined image.
struct Detection {
    //! Five points (x, y) in the model's order, limited to the image.
    std::array<std::array<float, 2>, 5> landmarks{};
    //! x1, y1, x2, y2, limited to the image.
    std::array<float, 4> bbox{};
    float score = 0;
    float class_id = 0;
};

//! Maps each result's rows from the canvas (the image fitted into it without enlarging, centred)
//! onto the examined image, pair after pair. Fails for an image or canvas size that is negative
//! or NaN, or a canvas side of 0.
tesvani::utils::Result<std::vector<Detection>> process_nms_outputs(
    const std::vector<ImageResult>& results, float image_height, float image_width,
    float input_height, float input_width);

}  // namespace tesvani::nn::face::yunet::nms
