#include "nn/face/yolov8n_face_with_landmarks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tesvani::nn::face::yolov8n_face_with_landmarks {
namespace {

using inference::FloatArray;

//! One output level of `cells` x `cells` with no face anywhere: face logit -50, all bins equal.
FloatArray level(int64_t cells) {
    FloatArray a{{1, 80, cells, cells}, std::vector<float>(size_t(80 * cells * cells), 0.0f)};
    for (int64_t k = 0; k < cells * cells; ++k) a.data[size_t(64 * cells * cells + k)] = -50.0f;
    return a;
}

float& at(FloatArray& a, int64_t channel, int64_t i, int64_t j) {
    const int64_t cells = a.shape[2];
    return a.data[size_t((channel * cells + i) * cells + j)];
}

//! A face at cell (i, j): its logit, and per side a distance of a whole or half number of cells
//! (bin logits 100 on one bin, or on two neighbours).
void face(FloatArray& a, int64_t i, int64_t j, float logit, std::array<float, 4> distances,
          float bin_logit = 100.0f) {
    at(a, 64, i, j) = logit;
    for (int64_t side = 0; side < 4; ++side) {
        const float d = distances[size_t(side)];
        const auto low = int64_t(std::floor(d));
        at(a, side * 16 + low, i, j) = bin_logit;
        if (d != float(low)) at(a, side * 16 + low + 1, i, j) = bin_logit;
    }
}

std::vector<DetectionRow> decode(const std::vector<FloatArray>& outputs, float threshold = 0.2f,
                                 std::array<float, 4> args = {1, 1, 0, 0}) {
    auto rows = post_process(outputs, args[0], args[1], args[2], args[3], threshold);
    EXPECT_TRUE(rows.has_value()) << rows.error().describe();
    if (!rows || !*rows) return {};
    return **rows;
}

TEST(NnFaceYolov8nDecode, CellBoxAndLandmarkInInputPixels) {
    FloatArray l16 = level(40);
    face(l16, 2, 3, 10.0f, {1, 2, 3, 4});
    at(l16, 65, 2, 3) = 0.25f;   // landmark 0 x
    at(l16, 66, 2, 3) = -0.5f;   // landmark 0 y
    at(l16, 67, 2, 3) = 2.0f;    // landmark 0 visibility logit
    const auto rows = decode({level(80), l16, level(20)});
    ASSERT_EQ(rows.size(), 1u);
    const DetectionRow& r = rows[0];
    EXPECT_EQ((std::array<float, 4>{r[0], r[1], r[2], r[3]}), (std::array<float, 4>{40, 8, 104, 104}));
    EXPECT_FLOAT_EQ(r[4], 1.0f / (1.0f + std::exp(-10.0f)));
    EXPECT_EQ(r[5], 0.0f);
    EXPECT_EQ(r[6], 56.0f);
    EXPECT_EQ(r[7], 16.0f);
    EXPECT_FLOAT_EQ(r[8], 1.0f / (1.0f + std::exp(-2.0f)));
    // Landmarks 1 to 4 have raw offsets 0: (anchor - 0.5) cells; visibility sigmoid(0).
    EXPECT_EQ(r[9], 48.0f);
    EXPECT_EQ(r[10], 32.0f);
    EXPECT_EQ(r[11], 0.5f);
}

TEST(NnFaceYolov8nDecode, LetterboxMapsIntoThePhoto) {
    // A 1280 x 720 photo: scale 2, 140 input rows of padding above.
    const auto args = letterbox_arguments(1280, 720);
    EXPECT_EQ(args, (std::array<float, 4>{2, 2, 140, 0}));
    FloatArray l8 = level(80);
    face(l8, 20, 9, 10.0f, {4.5f, 0.5f, 3.5f, 4.5f});  // input box (40, 160, 104, 200)
    at(l8, 67, 20, 9) = 3.0f;
    const auto rows = decode({l8, level(40), level(20)}, 0.2f, args);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ((std::array<float, 4>{rows[0][0], rows[0][1], rows[0][2], rows[0][3]}),
              (std::array<float, 4>{80, 40, 208, 120}));
    EXPECT_FLOAT_EQ(rows[0][8], 1.0f / (1.0f + std::exp(-3.0f)));  // visibility is not mapped
    // Padding larger than the box's top edge puts the edge above the photo.
    EXPECT_LT(decode({l8}, 0.2f, {1, 1, 300, 0})[0][1], 0.0f);
}

TEST(NnFaceYolov8nDecode, ThresholdDistancesAndRanking) {
    // Confidence exactly at the threshold is dropped, just above it kept.
    FloatArray half = level(20);
    face(half, 5, 5, 0.0f, {1, 1, 1, 1});
    EXPECT_TRUE(decode({half}, 0.5f).empty());
    EXPECT_EQ(decode({half}, 0.49f).size(), 1u);

    // Equal logits on all 16 bins: 7.5 cells each side (the left and top edges clamp to 0).
    FloatArray flat = level(20);
    at(flat, 64, 0, 0) = 5.0f;
    const auto flat_rows = decode({flat});
    ASSERT_EQ(flat_rows.size(), 1u);
    EXPECT_EQ(flat_rows[0][0], 0.0f);
    EXPECT_FLOAT_EQ(flat_rows[0][2], (0.5f + 7.5f) * 32.0f);

    // Logits of 1000 would overflow exp() without the largest taken out first.
    FloatArray huge = level(20);
    face(huge, 10, 10, 4.0f, {3, 3, 3, 3}, 1000.0f);
    const auto huge_rows = decode({huge});
    ASSERT_EQ(huge_rows.size(), 1u);
    for (int c = 0; c < 4; ++c) EXPECT_TRUE(std::isfinite(huge_rows[0][size_t(c)]));
    EXPECT_EQ(huge_rows[0][0], (10.5f - 3.0f) * 32.0f);

    // Best first; equal confidences keep the earlier level, then the earlier cell.
    FloatArray a = level(80), b = level(40), c = level(20);
    face(c, 1, 1, 3.0f, {1, 1, 1, 1});
    face(b, 30, 30, 3.0f, {1, 1, 1, 1});
    face(a, 70, 10, 6.0f, {1, 1, 1, 1});
    face(c, 15, 15, 3.0f, {1, 1, 1, 1});
    const auto ranked = decode({c, b, a});
    ASSERT_EQ(ranked.size(), 4u);
    EXPECT_EQ(ranked[0][0], (10.5f - 1.0f) * 8.0f);   // the best
    EXPECT_EQ(ranked[1][0], (1.5f - 1.0f) * 32.0f);   // level c, cell (1, 1)
    EXPECT_EQ(ranked[2][0], (15.5f - 1.0f) * 32.0f);  // level c, cell (15, 15)
    EXPECT_EQ(ranked[3][0], (30.5f - 1.0f) * 16.0f);  // level b
    // The engine repeats its first output at the end: same result.
    const auto repeated = decode({c, b, a, c});
    EXPECT_EQ(repeated, ranked);

    FloatArray none = level(20);
    auto absent = post_process({level(80), level(40), none}, 1, 1, 0, 0, 0.2f);
    ASSERT_TRUE(absent.has_value());
    EXPECT_FALSE(absent->has_value());
}

TEST(NnFaceYolov8nDecode, OverlapOfExactlyHalfKeepsBoth) {
    // Scale 1/8 makes stride-8 boxes 2 pixels wide; with the +1 convention two such boxes one
    // pixel apart overlap by exactly 0.5.
    const std::array<float, 4> args{0.125f, 0.125f, 0, 0};
    FloatArray l8 = level(80);
    face(l8, 2, 2, 3.0f, {1, 1, 1, 1});
    face(l8, 2, 3, 2.0f, {1, 1, 1, 1});
    EXPECT_EQ(decode({l8}, 0.2f, args).size(), 2u);
    // Moving the second box's left edge half a cell further left makes the overlap 0.625.
    FloatArray closer = level(80);
    face(closer, 2, 2, 3.0f, {1, 1, 1, 1});
    face(closer, 2, 3, 2.0f, {1.5f, 1, 1, 1});
    const auto kept = decode({closer}, 0.2f, args);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_FLOAT_EQ(kept[0][4], 1.0f / (1.0f + std::exp(-3.0f)));
}

TEST(NnFaceYolov8nDecode, UnexpectedOutputsAreErrors) {
    FloatArray nan = level(40);
    at(nan, 3, 1, 1) = std::numeric_limits<float>::quiet_NaN();
    FloatArray nan_score = level(40);
    at(nan_score, 64, 1, 1) = std::numeric_limits<float>::quiet_NaN();
    FloatArray shortened = level(40);
    shortened.data.resize(100);
    FloatArray wide = level(40);
    wide.shape = {1, 80, 40, 20};
    wide.data.resize(80 * 40 * 20);
    FloatArray classes = level(40);
    classes.shape = {1, 40, 40, 80};
    FloatArray batch2 = level(20);
    batch2.shape = {2, 80, 20, 20};
    batch2.data.resize(2 * 80 * 400);
    FloatArray rank3 = level(20);
    rank3.shape = {80, 20, 20};
    FloatArray grid30{{1, 80, 30, 30}, std::vector<float>(80 * 900, 0.0f)};
    const std::pair<std::vector<FloatArray>, const char*> cases[] = {
        {{}, "face detector gave no output"},
        {{level(80), nan}, "face detector output 1 holds a value that is not finite"},
        {{nan_score}, "face detector output 0 holds a value that is not finite"},
        {{shortened}, "face detector output 0 holds fewer values than its shape"},
        {{wide}, "face detector output 0 has a 40 x 20 grid, expected 80, 40 or 20 square"},
        {{classes}, "face detector output 0 has 40 channels, expected 80"},
        {{batch2}, "face detector output 0 has batch 2, expected 1"},
        {{rank3}, "face detector output 0 has 3 axes, expected 4"},
        {{grid30}, "face detector output 0 has a 30 x 30 grid, expected 80, 40 or 20 square"},
    };
    for (const auto& [outputs, message] : cases) {
        auto result = post_process(outputs, 1, 1, 0, 0, 0.2f);
        ASSERT_TRUE(result.has_error()) << message;
        EXPECT_EQ(result.error().message(), message);
    }
}

}  // namespace
}  // namespace tesvani::nn::face::yolov8n_face_with_landmarks
