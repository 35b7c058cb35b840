/*
 * Turns the four output arrays of a face model into scored detections. NMS::call first makes sure
 * that the arrays agree in form, then scores the anchors of each batch entry, keeps those that
 * reach the score threshold and suppresses overlapping boxes within a class. process_nms_outputs
 * maps the kept boxes and points from canvas pixels back to the image. Boxes and point rows of a
 * result are paired by position, and both steps must keep that pairing.
 */
#include "nn/face/yunet/nms.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <string>

namespace tesvani::nn::face::yunet::nms {

namespace {

using tesvani::utils::Error;
using tesvani::utils::Result;

// Up to 9999 candidates share one pass over shifted boxes with FIXED_OVERLAP; from 10000 on each
// class has its own pass with nms_threshold.
constexpr size_t PER_CLASS_FROM = 10000;
constexpr float FIXED_OVERLAP = 0.45f;

// A `last` of 0 accepts any length of the last axis, as needed for the class count and for x_obj,
// whose last axis is the anchors.
Result<void> check_shape(const inference::FloatArray& a, const char* name, size_t axes,
                         int64_t last) {
    if (a.ndim() != axes) {
        return Error(fmt::format("verifier output {} has {} axes, expected {}", name, a.ndim(), axes));
    }
    if (last > 0 && a.shape.back() != last) {
        return Error(fmt::format("verifier output {} has {} values per anchor, expected {}", name,
                                 a.shape.back(), last));
    }
    // The axes later serve as loop bounds and, cast to size_t, as a reserve size, so a negative
    // one must stop here.
    for (int64_t d : a.shape) {
        if (d < 0) return Error(fmt::format("verifier output {} has a negative axis", name));
    }
    // NMS::call walks the data by raw pointer, with offsets taken from the shape.
    if (a.data.size() != inference::FloatArray::element_count(a.shape)) {
        return Error(fmt::format("verifier output {} holds {} values, its shape {}", name,
                                 a.data.size(), inference::FloatArray::element_count(a.shape)));
    }
    return {};
}

// Each index must be valid in `scores`, and the scores must not be NaN, or the comparison is no
// valid ordering. Equal scores keep their incoming order.
std::vector<uint32_t> stable_order_by_score(const std::vector<uint32_t>& indices,
                                            const std::vector<float>& scores) {
    std::vector<uint32_t> order = indices;
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return scores[a] > scores[b]; });
    return order;
}

}  // namespace

// Overlap as shared area over joint area, without the inclusive + 1 on the sides. Boxes (0, 0, 10,
// 10) and (5, 0, 15, 10) share 50 of 150, about 0.33; the small term in the divisor prevents 0 / 0
// for two boxes without area.
float iou(const std::array<float, 4>& a, const std::array<float, 4>& b) {
    // fmin/fmax pass over a NaN operand; a NaN difference counts as 0.
    const float w = std::fmax(0.0f, std::fmin(a[2], b[2]) - std::fmax(a[0], b[0]));
    const float h = std::fmax(0.0f, std::fmin(a[3], b[3]) - std::fmax(a[1], b[1]));
    const float inter = w * h;
    const float area_a = (a[2] - a[0]) * (a[3] - a[1]);
    const float area_b = (b[2] - b[0]) * (b[3] - b[1]);
    return inter / (area_a + area_b - inter + 0.000001f);
}

// Returns positions in `boxes`, best score first; on equal scores the lower position wins.
// `scores` needs one value per box.
std::vector<uint32_t> nms(const std::vector<std::array<float, 4>>& boxes,
                          const std::vector<float>& scores, float threshold) {
    std::vector<uint32_t> all(boxes.size());
    std::iota(all.begin(), all.end(), 0u);
    std::vector<uint32_t> order = stable_order_by_score(all, scores);
    std::vector<uint32_t> kept;
    std::vector<uint32_t> rest;
    // The head of the list is kept and removed in each round, so the loop ends even if nothing
    // overlaps.
    while (!order.empty()) {
        const uint32_t i = order.front();
        kept.push_back(i);
        rest.clear();
        for (size_t n = 1; n < order.size(); ++n) {
            // Strictly above: an overlap equal to the threshold, or NaN, keeps the box.
            if (!(iou(boxes[i], boxes[order[n]]) > threshold)) rest.push_back(order[n]);
        }
        order.swap(rest);
    }
    return kept;
}

// Gives one result per batch entry, empty ones included, so a position in the list is the batch
// index. An error in one entry fails the whole call.
Result<std::vector<ImageResult>> NMS::call(const inference::FloatArray& cls,
                                           const inference::FloatArray& boxes,
                                           const inference::FloatArray& obj,
                                           const inference::FloatArray& points) const {
    for (auto checked : {check_shape(cls, "x_cls", 3, 0), check_shape(boxes, "x_box", 3, 4),
                         check_shape(obj, "x_obj", 2, 0), check_shape(points, "x_kpt", 3, 10)}) {
        if (!checked) return std::move(checked).error();
    }
    const int64_t batch = cls.shape[0];
    for (const auto* other : {&boxes, &obj, &points}) {
        if (other->shape[0] != batch) {
            return Error(fmt::format("verifier outputs disagree on the batch: {} and {}", batch,
                                     other->shape[0]));
        }
    }
    const int64_t anchors = cls.shape[1];
    for (const auto* other : {&boxes, &obj, &points}) {
        if (other->shape[1] != anchors) {
            return Error(fmt::format("verifier outputs disagree on the anchors: {} and {}", anchors,
                                     other->shape[1]));
        }
    }
    const int64_t classes = cls.shape[2];
    // Without a class there would be no score to read for an anchor; zero anchors are accepted and
    // give empty results.
    if (classes == 0 && anchors > 0) return Error("verifier output x_cls has no class");

    std::vector<ImageResult> results;
    results.reserve(size_t(batch));
    for (int64_t b = 0; b < batch; ++b) {
        // The arrays are laid out as batch, anchor, value: with 100 anchors and 2 classes, entry 1
        // starts at float 200 here and at 400 in the boxes.
        const float* cls_b = cls.data.data() + b * anchors * classes;
        const float* box_b = boxes.data.data() + b * anchors * 4;
        const float* obj_b = obj.data.data() + b * anchors;
        const float* kpt_b = points.data.data() + b * anchors * 10;

        std::vector<uint32_t> candidates;
        std::vector<float> scores;
        std::vector<uint32_t> class_of;
        for (int64_t i = 0; i < anchors; ++i) {
            const float* row = cls_b + i * classes;
            uint32_t best = 0;
            for (int64_t c = 0; c < classes; ++c) {
                // A NaN probability cannot be ranked against the others.
                if (std::isnan(row[c])) return Error("verifier class probability is NaN");
                // The strict comparison lets the lowest class win a tie.
                if (row[c] > row[best]) best = uint32_t(c);
            }
            // An object score of 0.9 and a class score of 0.8 give 0.72; a score equal to the
            // threshold passes the test below.
            const float score = obj_b[i] * row[best];
            if (score >= score_threshold) {  // NaN fails this test
                // The three lists grow together, so position n in each of them describes the same
                // candidate. Later steps use this position, not the anchor index.
                candidates.push_back(uint32_t(i));
                scores.push_back(score);
                class_of.push_back(best);
            }
        }
        ImageResult result;
        const size_t k = candidates.size();
        if (k == 0) {
            results.push_back(std::move(result));
            continue;
        }
        // Starting at minus infinity gives the right maximum even when the coordinates are all
        // negative.
        float largest = -std::numeric_limits<float>::infinity();
        for (uint32_t i : candidates) {
            for (int c = 0; c < 4; ++c) {
                const float v = box_b[i * 4 + c];
                if (!std::isnan(v)) largest = std::max(largest, v);
            }
        }
        // Boxes of different classes move apart so that one class never suppresses another.
        std::vector<std::array<float, 4>> shifted(k);
        for (size_t n = 0; n < k; ++n) {
            // With a largest coordinate of 320, class 1 moves by 321 and class 2 by 642. Class 0
            // is set apart because 0 times an infinite coordinate would be NaN.
            const float shift = class_of[n] == 0 ? 0.0f : float(class_of[n]) * (largest + 1.0f);
            for (int c = 0; c < 4; ++c) shifted[n][size_t(c)] = box_b[candidates[n] * 4 + c] + shift;
        }
        std::vector<uint32_t> kept;
        if (k < PER_CLASS_FROM) {
            kept = nms(shifted, scores, FIXED_OVERLAP);
        } else {
            // Members are candidate positions in ascending order; nms() returns positions within
            // the member lists, which members[local] turns back into candidate positions.
            std::map<uint32_t, std::vector<uint32_t>> by_class;
            for (size_t n = 0; n < k; ++n) by_class[class_of[n]].push_back(uint32_t(n));
            std::vector<bool> marked(k, false);
            for (const auto& [c, members] : by_class) {
                std::vector<std::array<float, 4>> member_boxes;
                std::vector<float> member_scores;
                for (uint32_t n : members) {
                    member_boxes.push_back(shifted[n]);
                    member_scores.push_back(scores[n]);
                }
                for (uint32_t local : nms(member_boxes, member_scores, nms_threshold)) {
                    marked[members[local]] = true;
                }
            }
            // Collecting the marked candidates in ascending order before the stable sort lets ties
            // between classes fall in candidate order, as in the single pass.
            std::vector<uint32_t> ascending;
            for (size_t n = 0; n < k; ++n) {
                if (marked[n]) ascending.push_back(uint32_t(n));
            }
            kept = stable_order_by_score(ascending, scores);
        }
        for (uint32_t n : kept) {
            // The box is read from the model output again, since the shifted copy serves only the
            // suppression.
            const float* box = box_b + candidates[n] * 4;
            // The layout is four corners, score, class; process_nms_outputs reads the score at 4
            // and the class at 5.
            result.detections.push_back(
                {box[0], box[1], box[2], box[3], scores[n], float(class_of[n])});
            std::array<float, 10> row;
            std::copy(kpt_b + candidates[n] * 10, kpt_b + candidates[n] * 10 + 10, row.begin());
            result.points.push_back(row);
        }
        results.push_back(std::move(result));
    }
    return results;
}

// Appends the faces of all given results to one flat list, so the results must belong to images of
// the same size.
Result<std::vector<Detection>> process_nms_outputs(const std::vector<ImageResult>& results,
                                                   float image_height, float image_width,
                                                   float input_height, float input_width) {
    for (float side : {image_height, image_width, input_height, input_width}) {
        // Written as a negation so that NaN is refused too. An image side of 0 passes: its ratio
        // is infinite, and the minimum takes the other ratio or the cap of 1.
        if (!(side >= 0.0f)) {
            return Error(fmt::format("verifier image size {} x {} on a {} x {} canvas is invalid",
                                     image_width, image_height, input_width, input_height));
        }
    }
    // A canvas side of 0 would make the scale 0, and the mapping divides by it.
    if (input_height == 0.0f || input_width == 0.0f) return Error("verifier canvas has no pixels");
    float s = std::min(input_height / image_height, input_width / image_width);
    // An image smaller than the canvas is not enlarged: 100 x 100 on 320 x 320 keeps s = 1 with
    // 110 pixels of padding on each side.
    s = std::min(s, 1.0f);
    const float pad_x = (input_width - s * image_width) * 0.5f;
    const float pad_y = (input_height - s * image_height) * 0.5f;
    // For a 1280 x 640 image on 640 x 640, s is 0.5 and pad_y 160, so canvas y 200 becomes 80.
    // Clamping pulls parts in the padding to the image edge, and the side check above keeps its
    // upper bound from being negative.
    const auto map_x = [&](float x) { return std::clamp((x - pad_x) / s, 0.0f, image_width); };
    const auto map_y = [&](float y) { return std::clamp((y - pad_y) / s, 0.0f, image_height); };

    std::vector<Detection> out;
    for (const auto& result : results) {
        // The loop below reads a point row for each box, so the counts must agree.
        if (result.points.size() != result.detections.size()) {
            return Error(fmt::format("verifier result has {} boxes and {} point rows",
                                     result.detections.size(), result.points.size()));
        }
        for (size_t r = 0; r < result.detections.size(); ++r) {
            const auto& d = result.detections[r];
            const auto& p = result.points[r];
            Detection detection;
            detection.bbox = {map_x(d[0]), map_y(d[1]), map_x(d[2]), map_y(d[3])};
            for (size_t m = 0; m < 5; ++m) {
                // A point row alternates x and y, so point 2 is read from values 4 and 5.
                detection.landmarks[m] = {map_x(p[2 * m]), map_y(p[2 * m + 1])};
            }
            detection.score = d[4];
            detection.class_id = d[5];
            out.push_back(detection);
        }
    }
    return out;
}

}  // namespace tesvani::nn::face::yunet::nms
