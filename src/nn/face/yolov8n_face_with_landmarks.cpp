/*
 * Turns the raw grid outputs of a face detector into face rows in photo pixels. Each level is
 * checked before the first one is decoded, because decoding reads the data through raw pointers
 * without bounds tests. The levels add their cells to one shared candidate list, which is then
 * filtered by confidence, sorted and thinned greedily by overlap. The scales and paddings undo the
 * fit into the 640 x 640 input; letterbox_arguments returns them in the order post_process takes
 * them.
 */
#include "nn/face/yolov8n_face_with_landmarks.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace tesvani::nn::face::yolov8n_face_with_landmarks {

namespace {

using tesvani::utils::Error;
using tesvani::utils::Result;

// The channels of a cell are 4 x 16 box bins (0 to 63), one class logit (64) and five landmarks of
// three values (65 to 79), which makes 80.
constexpr int64_t CHANNELS = 80;
constexpr int64_t BINS = 16;
constexpr int64_t LANDMARK_CHANNEL = CHANNELS - 15;
constexpr int64_t CLASS_CHANNEL = 64;
constexpr float INPUT_SIDE = 640.0f;

// Corners and landmark points are already in photo pixels; the landmarks are x, y, visibility
// triples and are copied unchanged into the row.
struct Candidate {
    float x1, y1, x2, y2;
    float confidence;
    std::array<float, 15> landmarks;
};

// A very negative input makes exp() infinite and the result 0, so a finite logit never gives NaN.
float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

//! Expected distance over the 16 bins. The largest logit is taken out first: exp() of a raw
//! logit above about 88 overflows f32 and the quotient of two infinities is NaN.
float bin_distance(const float* logits, int64_t step) {
    // The bins of one cell lie `step` floats apart, because the data holds one whole grid per
    // channel.
    float max = logits[0];
    for (int64_t b = 1; b < BINS; ++b) max = std::max(max, logits[b * step]);
    float sum = 0;
    float weighted = 0;
    for (int64_t b = 0; b < BINS; ++b) {
        // The largest bin contributes exp(0) = 1, so the sum is at least 1 and the division below
        // is never by zero. Sixteen equal logits give the mean bin, 7.5.
        const float e = std::exp(logits[b * step] - max);
        sum += e;
        weighted += e * float(b);
    }
    return weighted / sum;
}

Result<void> check_level(const inference::FloatArray& output, size_t index) {
    const auto where = [&](const std::string& what) {
        return Error(fmt::format("face detector output {} {}", index, what));
    };
    if (output.ndim() != 4) return where(fmt::format("has {} axes, expected 4", output.ndim()));
    if (output.shape[0] != 1) return where(fmt::format("has batch {}, expected 1", output.shape[0]));
    if (output.shape[1] != CHANNELS) {
        return where(fmt::format("has {} channels, expected {}", output.shape[1], CHANNELS));
    }
    // Limiting the rows to these three sizes also keeps the stride division in decode_level exact
    // and away from zero: 640 / 80 = 8, 640 / 40 = 16, 640 / 20 = 32.
    const int64_t rows = output.shape[2];
    if ((rows != 80 && rows != 40 && rows != 20) || output.shape[3] != rows) {
        return where(fmt::format("has a {} x {} grid, expected 80, 40 or 20 square", rows,
                                 output.shape[3]));
    }
    // The size must match exactly, since decode_level computes its offsets from the shape alone.
    if (output.data.size() != inference::FloatArray::element_count(output.shape)) {
        return where("holds fewer values than its shape");
    }
    // Finite logits keep NaN out of the bin distances and confidences, which the sort in
    // post_process depends on.
    for (float v : output.data) {
        if (!std::isfinite(v)) return where("holds a value that is not finite");
    }
    return {};
}

void decode_level(const inference::FloatArray& output, float vertical_scale,
                  float horizontal_scale, float vertical_padding, float horizontal_padding,
                  std::vector<Candidate>& out) {
    const int64_t rows = output.shape[2];
    const int64_t cols = output.shape[3];
    const int64_t plane = rows * cols;
    const float stride = float(uint32_t(INPUT_SIDE) / uint32_t(rows));
    const float* data = output.data.data();
    const auto map_x = [&](float x) { return (x - horizontal_padding) * horizontal_scale; };
    const auto map_y = [&](float y) { return (y - vertical_padding) * vertical_scale; };
    // The clamp works on grid cells with the input side as bound, before the stride.
    const auto clamp = [](float v) { return v < 0.0f ? 0.0f : (v > INPUT_SIDE ? INPUT_SIDE : v); };
    for (int64_t i = 0; i < rows; ++i) {
        for (int64_t j = 0; j < cols; ++j) {
            const int64_t cell = i * cols + j;
            const float* at = data + cell;  // channel c of this cell is at[c * plane]
            // Distances are measured in grid cells from the centre of the cell, hence the half.
            const float ax = float(j) + 0.5f;
            const float ay = float(i) + 0.5f;
            const float d0 = bin_distance(at + 0 * BINS * plane, plane);
            const float d1 = bin_distance(at + 1 * BINS * plane, plane);
            const float d2 = bin_distance(at + 2 * BINS * plane, plane);
            const float d3 = bin_distance(at + 3 * BINS * plane, plane);
            Candidate c;
            // With stride 8, column 10 and d0 = 2.5, the left edge is (10.5 - 2.5) * 8 = 64 input
            // pixels; a horizontal scale of 2 without padding makes it 128 in the photo. The
            // padding is subtracted after the clamp, so a mapped corner can still be negative.
            c.x1 = map_x(clamp(ax - d0) * stride);
            c.y1 = map_y(clamp(ay - d1) * stride);
            c.x2 = map_x(clamp(ax + d2) * stride);
            c.y2 = map_y(clamp(ay + d3) * stride);
            c.confidence = sigmoid(at[CLASS_CHANNEL * plane]);
            for (int64_t k = 0; k < 5; ++k) {
                const float raw_x = at[(LANDMARK_CHANNEL + 3 * k) * plane];
                const float raw_y = at[(LANDMARK_CHANNEL + 3 * k + 1) * plane];
                const float raw_v = at[(LANDMARK_CHANNEL + 3 * k + 2) * plane];
                // Landmarks are offsets from the cell index, not its centre, so the half is taken
                // off again: raw_x = 0.25 in column 10 at stride 8 gives (0.5 + 10) * 8 = 84. They
                // are not clamped.
                c.landmarks[3 * k] = map_x((raw_x * 2.0f + (ax - 0.5f)) * stride);
                c.landmarks[3 * k + 1] = map_y((raw_y * 2.0f + (ay - 0.5f)) * stride);
                c.landmarks[3 * k + 2] = sigmoid(raw_v);
            }
            out.push_back(c);
        }
    }
}

}  // namespace

Result<std::optional<std::vector<DetectionRow>>> post_process(
    const std::vector<inference::FloatArray>& outputs, float vertical_scale, float horizontal_scale,
    float vertical_padding, float horizontal_padding, float score_threshold) {
    if (outputs.empty()) return Error("face detector gave no output");
    // The first bad level fails the whole call, so no partial result is returned.
    for (size_t i = 0; i < outputs.size(); ++i) {
        auto checked = check_level(outputs[i], i);
        if (!checked) return std::move(checked).error();
    }
    std::vector<Candidate> candidates;
    for (const auto& output : outputs) {
        decode_level(output, vertical_scale, horizontal_scale, vertical_padding, horizontal_padding,
                     candidates);
    }

    // Selection keeps candidate order; corners go through (x1, y1, width, height) and back.
    std::vector<Candidate> selected;
    for (const auto& c : candidates) {
        // A confidence equal to the threshold is dropped.
        if (c.confidence > score_threshold) {
            Candidate s = c;
            // Going through width and height can round the far corner differently in its last
            // bits, so skipping it may change results slightly.
            const float w = c.x2 - c.x1;
            const float h = c.y2 - c.y1;
            s.x2 = s.x1 + w;
            s.y2 = s.y1 + h;
            selected.push_back(s);
        }
    }
    std::vector<float> area(selected.size());
    for (size_t i = 0; i < selected.size(); ++i) {
        const auto& s = selected[i];
        // Corners count as inclusive pixels: a box from 0 to 9 is 10 wide. The intersection below
        // must use the same + 1.
        area[i] = (s.x2 - s.x1 + 1.0f) * (s.y2 - s.y1 + 1.0f);
    }
    // Confidences are sigmoids of finite logits, so the comparator never sees NaN.
    std::vector<size_t> order(selected.size());
    // Sorting indices leaves `selected` in place, and the stable sort lets equal confidences keep
    // level, row and column order.
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return selected[a].confidence > selected[b].confidence;
    });
    std::vector<size_t> kept;
    std::vector<size_t> rest;
    // The best remaining box is kept in each round and leaves the list, so the loop ends.
    while (!order.empty()) {
        const size_t i = order.front();
        kept.push_back(i);
        const auto& a = selected[i];
        rest.clear();
        for (size_t n = 1; n < order.size(); ++n) {
            const size_t j = order[n];
            const auto& b = selected[j];
            const float xx1 = std::max(a.x1, b.x1);
            const float yy1 = std::max(a.y1, b.y1);
            const float xx2 = std::min(a.x2, b.x2);
            const float yy2 = std::min(a.y2, b.y2);
            const float w = std::max(0.0f, xx2 - xx1 + 1.0f);
            const float h = std::max(0.0f, yy2 - yy1 + 1.0f);
            const float inter = w * h;
            // Two 10 x 10 boxes shifted by 5 pixels share 50 of 150, or 0.33, and both stay;
            // shifted by 2 they share 80 of 120, or 0.67, and the weaker one goes.
            const float overlap = inter / (area[j] + area[i] - inter);
            if (overlap <= 0.5f) rest.push_back(j);
        }
        order.swap(rest);
    }
    // No face is reported as an absent value, not as an empty list.
    if (kept.empty()) return std::optional<std::vector<DetectionRow>>();
    std::vector<DetectionRow> rows;
    rows.reserve(kept.size());
    for (size_t i : kept) {
        const auto& s = selected[i];
        DetectionRow row{};
        row[0] = s.x1;
        row[1] = s.y1;
        row[2] = s.x2;
        row[3] = s.y2;
        row[4] = s.confidence;
        row[5] = 0.0f;
        std::copy(s.landmarks.begin(), s.landmarks.end(), row.begin() + 6);
        rows.push_back(row);
    }
    return std::optional<std::vector<DetectionRow>>(std::move(rows));
}

std::array<float, 4> letterbox_arguments(float width, float height) {
    // The larger side must be above 0. A 1280 x 720 photo has s = 0.5, so both scales are 2, the
    // vertical padding is (640 - 360) / 2 = 140 and the horizontal padding 0.
    const float s = INPUT_SIDE / std::max(width, height);
    return {1.0f / s, 1.0f / s, (INPUT_SIDE - height * s) * 0.5f, (INPUT_SIDE - width * s) * 0.5f};
}

}  // namespace tesvani::nn::face::yolov8n_face_with_landmarks
