/*
 * Finds faces by running a fixed-size network over overlapping windows of a photo at several
 * scales, then merges what the windows report into one row per face. `detect` drives it: `plan`
 * lists the windows, the photo is resized once per scale, `decode` reads the raw outputs, and
 * `confirm` joins the boxes before `place_points` adds landmarks. Boxes are moved to photo pixels
 * before they are compared, since overlaps between scales mean nothing in window pixels. The two
 * sessions are set at creation and either may be absent: without the detector `detect` fails,
 * without the landmark network it falls back to box centres.
 */
#include "nn/face/rfb.h"

#include "image_ops/resize.h"
#include "nn/face/utils.h"
#include "utils/log.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tesvani::nn::face::rfb {

namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::nn::face::rfb";

using inference::FloatArray;
using inference::engine::ort_inference::InputTensor;
using inference::engine::ort_inference::ModelSource;
using inference::engine::ort_inference::OrtEngine;
using inference::engine::ort_inference::Session;
using tesvani::utils::Error;
using tesvani::utils::Result;
using yolov8n_face_with_landmarks::DetectionRow;

//! The network's smallest prior is 10 pixels; a face is searched for from a little above it.
constexpr float NETWORK_SMALLEST_FACE = 12.0f;
//! Neighbouring windows share this many pixels, so a face up to this size lies whole in one of
//! them; larger ones are whole at the next coarser scale, where they are half as large.
constexpr uint32_t OVERLAP = 96;
//! A box this close to a window's inner edge is a cut face, seen whole in the neighbour.
constexpr float EDGE_MARGIN = 3.0f;
constexpr uint32_t LANDMARK_SIDE = 64;
//! A photo is enlarged at most this much: on a small photo a fiftieth of the short side is a few
//! pixels, no face anyone points at, and each doubling costs four times the runs.
constexpr float MAX_ENLARGEMENT = 2.0f;

// A model that fails to load ends up like one that was not given, apart from the warning in the
// log.
std::optional<Session> load(const std::optional<ModelSource>& source, std::string_view what) {
    if (!source) return std::nullopt;
    auto session = OrtEngine::load(*source);
    if (!session) {
        tesvani::utils::log::warn(LOG_TARGET, "{} not loaded: {}", what, session.error().describe());
        return std::nullopt;
    }
    return std::move(*session);
}

//! Window origins along one side of `length` pixels for windows of `window` pixels.
std::vector<uint32_t> origins(uint32_t length, uint32_t window) {
    // A length of 640 with windows of 320 gives 0, 224 and 320. The step is `window - OVERLAP`, so
    // a window must be larger than the overlap or the unsigned step would be 0 or wrap. The last
    // origin is set flush with the end, which keeps the window inside and makes its overlap larger
    // than the others'.
    std::vector<uint32_t> out{0};
    if (length <= window) return out;
    const uint32_t last = length - window;
    for (uint32_t at = window - OVERLAP; at < last; at += window - OVERLAP) out.push_back(at);
    out.push_back(last);
    return out;
}

// Tells two outcomes apart: an error when the run fails, and an empty optional when the run
// succeeds but its first output is absent.
Result<std::optional<FloatArray>> single_output(Session const& session, const FloatArray& input,
                                                const std::vector<std::string>& names) {
    if (session.input_names().empty()) return Error("model declares no input");
    auto outputs = session.run({InputTensor::floats(session.input_names().front(), input)}, names);
    if (!outputs) return std::move(outputs).error();
    if (outputs->empty() || !outputs->front()) return std::optional<FloatArray>{};
    return std::move(outputs->front());
}

}  // namespace

float iou(const Box& a, const Box& b) {
    const float w = std::min(a.x2, b.x2) - std::max(a.x1, b.x1);
    const float h = std::min(a.y2, b.y2) - std::max(a.y1, b.y1);
    // Both sides are tested before multiplying, since two negative gaps of boxes lying apart would
    // give a positive area. Two 10 x 10 boxes shifted by 5 along one axis share 50 of 150, a
    // third, and so count as two faces at a threshold of 0.4.
    if (w <= 0 || h <= 0) return 0;
    const float inter = w * h;
    const float total = (a.x2 - a.x1) * (a.y2 - a.y1) + (b.x2 - b.x1) * (b.y2 - b.y1) - inter;
    return total > 0 ? inter / total : 0;
}

std::vector<Box> suppress(std::vector<Box> boxes, float threshold) {
    // The stable sort keeps boxes of equal score in the order they came, so the same input gives
    // the same survivors. Scores must not be NaN, which would break the ordering; `decode` refuses
    // such values.
    std::stable_sort(boxes.begin(), boxes.end(), [](const Box& a, const Box& b) { return a.score > b.score; });
    std::vector<Box> kept;
    for (const Box& box : boxes) {
        // A box is compared with kept boxes alone, so one that overlaps just a dropped box still
        // survives.
        const bool covered =
            std::any_of(kept.begin(), kept.end(), [&](const Box& k) { return iou(k, box) > threshold; });
        if (!covered) kept.push_back(box);
    }
    return kept;
}

Result<std::vector<Box>> decode(const FloatArray& scores, const FloatArray& boxes, float width, float height,
                                float threshold) {
    if (scores.ndim() != 3 || scores.shape[0] != 1 || scores.shape[2] != 2) {
        return Error("face detector scores are not of the form 1 x n x 2");
    }
    const int64_t n = scores.shape[1];
    if (boxes.ndim() != 3 || boxes.shape[0] != 1 || boxes.shape[1] != n || boxes.shape[2] != 4) {
        return Error(fmt::format("face detector boxes are not of the form 1 x {} x 4", n));
    }
    // The loop below indexes the raw data by n, so the buffers must really hold what their shapes
    // promise.
    if (scores.data.size() != FloatArray::element_count(scores.shape) ||
        boxes.data.size() != FloatArray::element_count(boxes.shape)) {
        return Error("face detector output holds fewer values than its shape");
    }
    std::vector<Box> out;
    for (int64_t i = 0; i < n; ++i) {
        // The pair is background then face, and the background score is not used.
        const float score = scores.data[size_t(i * 2 + 1)];
        const float* b = boxes.data.data() + i * 4;
        // This test comes before the threshold, so one bad value fails the whole run even in a
        // candidate that would have been dropped for its score.
        if (!std::isfinite(score) || !std::isfinite(b[0]) || !std::isfinite(b[1]) || !std::isfinite(b[2]) ||
            !std::isfinite(b[3])) {
            return Error("face detector output holds a value that is not finite");
        }
        if (score <= threshold || b[2] <= b[0] || b[3] <= b[1]) continue;
        out.push_back(Box{b[0] * width, b[1] * height, b[2] * width, b[3] * height, score});
    }
    return out;
}

std::vector<Tile> plan(uint32_t width, uint32_t height) {
    if (width == 0 || height == 0) return {};
    // The smaller ratio makes both sides fit: 1280 x 960 gives 0.25, and a longer photo leaves
    // part of the input empty.
    const float whole = std::min(float(INPUT_WIDTH) / float(width), float(INPUT_HEIGHT) / float(height));
    std::vector<Tile> out{Tile{whole, 0, 0}};
    // For 1280 x 960 the smallest face is 0.02 x 960 = 19.2 pixels, so the scale is 12 / 19.2 =
    // 0.625. The cap of 2 takes hold for a short side under 300.
    const float finest =
        std::min(MAX_ENLARGEMENT, NETWORK_SMALLEST_FACE / (SMALLEST_FACE * float(std::min(width, height))));
    // The finest scale is searched whenever it is finer than the whole photo's, so that a face
    // can be seen at two scales.
    for (float scale = finest; scale > whole * 1.5f || (scale == finest && scale > whole); scale /= 2) {
        const auto w = uint32_t(std::lround(float(width) * scale));
        const auto h = uint32_t(std::lround(float(height) * scale));
        for (uint32_t y : origins(h, INPUT_HEIGHT)) {
            for (uint32_t x : origins(w, INPUT_WIDTH)) out.push_back(Tile{scale, x, y});
        }
    }
    return out;
}

std::array<float, 10> five_points(std::span<const float> points) {
    const auto mean = [&](size_t first, size_t last, size_t axis) {
        float sum = 0;
        for (size_t k = first; k <= last; ++k) sum += points[k * 2 + axis];
        return sum / float(last - first + 1);
    };
    std::array<float, 10> out{};
    // Fewer than 68 pairs give ten zeros, which a caller cannot tell from real points;
    // `place_points` checks the length first.
    if (points.size() < 136) return out;
    // 36-41 and 42-47 ring the eyes, 30 is the nose tip, 48 and 54 the mouth corners.
    out[0] = mean(36, 41, 0), out[1] = mean(36, 41, 1);
    out[2] = mean(42, 47, 0), out[3] = mean(42, 47, 1);
    // Point k has its x at 2k and its y at 2k + 1, so point 30 is read at 60 and 61.
    out[4] = points[60], out[5] = points[61];
    out[6] = points[96], out[7] = points[97];
    out[8] = points[108], out[9] = points[109];
    return out;
}

std::vector<Box> confirm(const std::vector<Found>& found, float small) {
    std::vector<Box> boxes;
    boxes.reserve(found.size());
    for (const Found& f : found) boxes.push_back(f.box);
    std::vector<Box> out;
    // The best boxes are chosen first, then the scales are counted over everything found, so
    // suppressed boxes still vouch for the one that beat them.
    for (const Box& box : suppress(std::move(boxes), NMS_IOU)) {
        std::vector<float> scales;
        for (const Found& f : found) {
            // Comparing floats exactly works here because `detect` copies each scale unchanged
            // from its tile.
            if (iou(f.box, box) > NMS_IOU && std::find(scales.begin(), scales.end(), f.scale) == scales.end()) {
                scales.push_back(f.scale);
            }
        }
        // With a finest scale of 0.625 `small` is 38.4: such a face is 24 pixels there and 12 at
        // half that scale, the least the network is relied on for. Below that one sighting is
        // enough. An infinite `small` lets every box pass.
        if (scales.size() >= 2 || std::max(box.x2 - box.x1, box.y2 - box.y1) < small) out.push_back(box);
    }
    return out;
}

Detector Detector::create(const std::optional<ModelSource>& detector, const std::optional<ModelSource>& landmarks) {
    return Detector(load(detector, "face detector"), load(landmarks, "face landmark model"));
}

Detector::Detector(std::optional<Session> detector, std::optional<Session> landmarks)
    : detector_(std::move(detector)), landmarks_(std::move(landmarks)) {}

// Needs a session in `landmarks_` and a photo with at least one pixel, as `width - 1` would wrap
// at 0; `detect` tests both before it gets here.
Result<std::array<float, 10>> Detector::place_points(const RgbImage& photo, const Box& box) const {
    // The box itself, stretched to 64 x 64 grey, values over 256; points come back as shares
    // of the box.
    const float w = box.x2 - box.x1;
    const float h = box.y2 - box.y1;
    FloatArray input{{1, 1, LANDMARK_SIDE, LANDMARK_SIDE}, std::vector<float>(LANDMARK_SIDE * LANDMARK_SIDE)};
    // Bilinear sampling with coordinates clamped to the photo, so positions beyond the border
    // repeat the edge pixels.
    const auto sample = [&](float x, float y, int c) {
        x = std::clamp(x, 0.0f, float(photo.width - 1));
        y = std::clamp(y, 0.0f, float(photo.height - 1));
        const auto x0 = uint32_t(x), y0 = uint32_t(y);
        const uint32_t x1 = std::min(x0 + 1, photo.width - 1), y1 = std::min(y0 + 1, photo.height - 1);
        const float fx = x - float(x0), fy = y - float(y0);
        const float top = float(photo.at(x0, y0)[c]) * (1 - fx) + float(photo.at(x1, y0)[c]) * fx;
        const float bottom = float(photo.at(x0, y1)[c]) * (1 - fx) + float(photo.at(x1, y1)[c]) * fx;
        return top * (1 - fy) + bottom * fy;
    };
    for (uint32_t v = 0; v < LANDMARK_SIDE; ++v) {
        for (uint32_t u = 0; u < LANDMARK_SIDE; ++u) {
            // Samples sit at the centres of the 64 cells, and the final 0.5 converts to pixel
            // indices. A box at 100 with width 128 is sampled at 100.5, 102.5 and so on.
            const float x = box.x1 + (float(u) + 0.5f) * w / float(LANDMARK_SIDE) - 0.5f;
            const float y = box.y1 + (float(v) + 0.5f) * h / float(LANDMARK_SIDE) - 0.5f;
            const float grey = 0.299f * sample(x, y, 0) + 0.587f * sample(x, y, 1) + 0.114f * sample(x, y, 2);
            input.data[v * LANDMARK_SIDE + u] = std::round(grey) / 256.0f;
        }
    }
    auto output = single_output(*landmarks_, input, landmarks_->output_names());
    if (!output) return std::move(output).error();
    if (!*output || (*output)->data.size() < 136) return Error("face landmark model gave fewer than 68 points");
    std::vector<float> points = std::move((*output)->data);
    // Even positions are x and odd ones y: a share of 0.5 in a box at 100 with width 128 becomes
    // 164.
    for (size_t k = 0; k < 136; ++k) points[k] = k % 2 == 0 ? box.x1 + points[k] * w : box.y1 + points[k] * h;
    return five_points(points);
}

Result<std::vector<DetectionRow>> Detector::detect(const RgbImage& photo) const {
    // Tested before the empty photo, so a missing model is reported even when there is nothing to
    // search.
    if (!detector_) return Error(NOT_INITIALISED);
    std::vector<DetectionRow> rows;
    if (photo.empty()) return rows;
    const std::vector<std::string> outputs{"scores", "boxes"};
    // `to_image` takes over the pixels it is given, so it gets a copy and the caller's photo stays
    // intact for `place_points`.
    const image_ops::Image source = utils::to_image(RgbImage(photo));

    std::vector<Found> found;
    float finest = 0, coarsest = 0;
    std::optional<image_ops::Image> scaled;
    float scaled_for = -1;
    FloatArray input{{1, 3, INPUT_HEIGHT, INPUT_WIDTH}, {}};
    for (const Tile& tile : plan(photo.width, photo.height)) {
        finest = std::max(finest, tile.scale);
        coarsest = coarsest == 0 ? tile.scale : std::min(coarsest, tile.scale);
        // Tiles of one scale follow each other in the plan, so comparing with the previous scale
        // is enough to resize once per scale. The initial -1 matches no scale.
        if (tile.scale != scaled_for) {
            // A very thin photo may round to 0: 10000 x 1 fitted at 0.032 would have no rows
            // without the lower limit of 1.
            const auto w = std::max<uint32_t>(1, uint32_t(std::lround(float(photo.width) * tile.scale)));
            const auto h = std::max<uint32_t>(1, uint32_t(std::lround(float(photo.height) * tile.scale)));
            auto resized = image_ops::resize_image_opts(source, w, h, image_ops::ResizeMode::Exact, 2, false);
            if (!resized) return std::move(resized).error();
            scaled = image_ops::to_rgb8(*resized);
            scaled_for = tile.scale;
        }
        // Outside the photo the input holds 0, the network's mid grey.
        input.data.assign(size_t(3) * INPUT_WIDTH * INPUT_HEIGHT, 0.0f);
        // Origins are 0 or at most the scaled side less the window, so the subtraction does not
        // wrap; the minimum matters when the scaled photo is smaller than the input.
        const uint32_t w = std::min(INPUT_WIDTH, scaled->width - tile.x);
        const uint32_t h = std::min(INPUT_HEIGHT, scaled->height - tile.y);
        for (uint32_t y = 0; y < h; ++y) {
            const uint8_t* row = scaled->data.data() + (size_t(tile.y + y) * scaled->width + tile.x) * 3;
            for (uint32_t x = 0; x < w; ++x) {
                for (size_t c = 0; c < 3; ++c) {
                    // The input is planar, one whole channel after another, while the source
                    // interleaves them. A byte of 127 becomes 0 and 255 becomes 1.
                    input.data[(c * INPUT_HEIGHT + y) * INPUT_WIDTH + x] = (float(row[x * 3 + c]) - 127.0f) / 128.0f;
                }
            }
        }
        auto run = detector_->run({InputTensor::floats(detector_->input_names().front(), input)}, outputs);
        if (!run) return std::move(run).error();
        // The order of the requested names fixes the positions: scores at 0, boxes at 1.
        if (run->size() < 2 || !(*run)[0] || !(*run)[1]) return Error("face detector gave no scores or boxes");
        auto boxes = decode(*(*run)[0], *(*run)[1], float(INPUT_WIDTH), float(INPUT_HEIGHT), SCORE_THRESHOLD);
        if (!boxes) return std::move(boxes).error();
        // A window side lying on the photo's own border is not inner, so a face cut off by the
        // photo itself is kept.
        const bool inner_left = tile.x > 0, inner_top = tile.y > 0;
        const bool inner_right = tile.x + INPUT_WIDTH < scaled->width;
        const bool inner_bottom = tile.y + INPUT_HEIGHT < scaled->height;
        for (const Box& b : *boxes) {
            if ((inner_left && b.x1 < EDGE_MARGIN) || (inner_top && b.y1 < EDGE_MARGIN) ||
                (inner_right && b.x2 > float(INPUT_WIDTH) - EDGE_MARGIN) ||
                (inner_bottom && b.y2 > float(INPUT_HEIGHT) - EDGE_MARGIN)) {
                continue;
            }
            const auto to_photo = [&](float v, uint32_t origin, uint32_t side) {
                // An edge at 100 in the window at 224 of scale 0.625 maps to 324 / 0.625 = 518.4.
                return std::clamp((v + float(origin)) / tile.scale, 0.0f, float(side));
            };
            Box mapped{to_photo(b.x1, tile.x, photo.width), to_photo(b.y1, tile.y, photo.height),
                       to_photo(b.x2, tile.x, photo.width), to_photo(b.y2, tile.y, photo.height), b.score};
            // A box lying wholly in the empty part of the input collapses when clamped to the
            // photo and is dropped here.
            if (mapped.x2 > mapped.x1 && mapped.y2 > mapped.y1) found.push_back(Found{mapped, tile.scale});
        }
    }

    // With one scale only (a tiny photo, enlarged whole) no face can be seen at two.
    const float small = finest == coarsest ? std::numeric_limits<float>::infinity() : 2 * NETWORK_SMALLEST_FACE / finest;
    for (const Box& box : confirm(found, small)) {
        DetectionRow row{};
        row[0] = box.x1, row[1] = box.y1, row[2] = box.x2, row[3] = box.y2, row[4] = box.score, row[5] = 0;
        std::array<float, 10> points{};
        bool placed = false;
        if (landmarks_) {
            // A failure here costs the face its points but not its row, and the search goes on.
            auto five = place_points(photo, box);
            if (five) {
                points = *five;
                placed = true;
            } else {
                tesvani::utils::log::debug(LOG_TARGET, "face without landmarks: {}", five.error().describe());
            }
        }
        for (size_t k = 0; k < 5; ++k) {
            row[6 + 3 * k] = placed ? points[2 * k] : (box.x1 + box.x2) / 2;
            row[7 + 3 * k] = placed ? points[2 * k + 1] : (box.y1 + box.y2) / 2;
            row[8 + 3 * k] = placed ? 1.0f : 0.0f;
        }
        rows.push_back(row);
    }
    return rows;
}

}  // namespace tesvani::nn::face::rfb
