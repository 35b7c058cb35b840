#include "nn/ocr/ocr_detect_ppocr/ppocr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace tesvani::nn::ocr::ocr_detect_ppocr::ppocr {
namespace {

ProbabilityMap blank_map(size_t height, size_t width) {
    return {height, width, std::vector<float>(height * width, 0.0f)};
}

// Sets the cells x0..x1, y0..y1 (inclusive) to `value`.
void fill(ProbabilityMap& map, size_t x0, size_t y0, size_t x1, size_t y1, float value) {
    for (size_t y = y0; y <= y1; ++y) {
        for (size_t x = x0; x <= x1; ++x) map.values[y * map.width + x] = value;
    }
}

Points rect(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

TEST(NnOcrPpocr, CornerOrderStartsTopLeftClockwise) {
    EXPECT_EQ(corner_order({{9, 9}, {0, 0}, {0, 9}, {9, 0}}), rect(0, 0, 9, 9));
    EXPECT_EQ(corner_order(rect(2, 3, 7, 8)), rect(2, 3, 7, 8));
}

TEST(NnOcrPpocr, BoxesFromMaps) {
    struct Case {
        const char* name;
        size_t size;
        std::function<void(ProbabilityMap&)> paint;
        uint32_t dest;
        std::vector<Points> boxes;
    };
    const Case cases[] = {
        {"all at or below the threshold", 32, [](auto& m) { fill(m, 4, 4, 20, 20, 0.3f); }, 32, {}},
        {"empty map", 0, [](auto&) {}, 32, {}},
        {"a blob two pixels tall", 32, [](auto& m) { fill(m, 2, 10, 30, 11, 1.0f); }, 32, {}},
        // w 9, h 3: grows by 9 * 3 * 2 / 24 = 2.25 pixels, then boxed in integer halves.
        {"a 10 x 4 blob",
         64,
         [](auto& m) { fill(m, 10, 10, 19, 13, 1.0f); },
         64,
         {rect(7, 7, 21, 15)}},
        // Grows by 5 to (20, 20); 20 / 736 * 1000 = 27.17 rounds to 27 in x, up to 28 in y.
        {"scaled to the image",
         736,
         [](auto& m) { fill(m, 25, 25, 35, 35, 1.0f); },
         1000,
         {rect(27, 28, 54, 55)}},
        // Grows to x = -5 and stays negative until the final clamp.
        {"at the left edge",
         64,
         [](auto& m) { fill(m, 0, 20, 10, 30, 1.0f); },
         64,
         {rect(0, 15, 15, 35)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProbabilityMap map = blank_map(c.size, c.size);
        c.paint(map);
        const Detections found = DBPostProcess{}.call(std::move(map), c.dest, c.dest);
        EXPECT_EQ(found.boxes, c.boxes);
        EXPECT_EQ(found.scores.size(), found.boxes.size());
    }
}

TEST(NnOcrPpocr, SlantedLineIsScoredAndBoxedAlongItsSlant) {
    // A bar 200 cells long and 8 thick turned 4 degrees: its upright bounding rectangle is mostly
    // background (mean about 0.3), its own region is all text.
    ProbabilityMap map = blank_map(128, 256);
    const double slope = std::tan(4.0 * 3.14159265358979 / 180.0);
    for (size_t x = 28; x < 228; ++x) {
        const double centre = 50.0 + double(x - 28) * slope;
        for (size_t y = 0; y < 128; ++y) {
            if (std::abs(double(y) - centre) <= 4.0) map.values[y * 256 + x] = 0.95f;
        }
    }
    const Detections found = DBPostProcess{}.call(std::move(map), 256, 512);
    ASSERT_EQ(found.boxes.size(), 1u);
    EXPECT_GT(found.scores[0], 0.8f);
    const Points& box = found.boxes[0];
    // The image is the map at twice the size: the same slope.
    EXPECT_NEAR(double(box[1].y - box[0].y) / double(box[1].x - box[0].x), slope, 0.01);
    EXPECT_LT(box[0].x, 56);
    EXPECT_GT(box[1].x, 456);
}

TEST(NnOcrPpocr, ScoreEqualToTheThresholdIsKept) {
    // 15 cells of 0.5 and one chosen so that the float sum is exactly 16 x 0.64f: every partial
    // sum is a multiple of 2^-20 below 16, so the mean is exactly 0.64f.
    const float last = 16.0f * 0.64f - 7.5f;
    for (const float bump : {0.0f, -1.0f / (1 << 20)}) {
        ProbabilityMap map = blank_map(32, 32);
        fill(map, 10, 10, 13, 13, 0.5f);
        map.values[13 * 32 + 13] = last + bump;
        const Detections found = DBPostProcess{}.call(std::move(map), 32, 32);
        if (bump == 0.0f) {
            ASSERT_EQ(found.scores.size(), 1u);
            EXPECT_EQ(found.scores[0], 0.64f);
        } else {
            EXPECT_TRUE(found.scores.empty()) << "a score one step lower is dropped";
        }
    }
}

TEST(NnOcrPpocr, RingGivesOuterAndHoleBorders) {
    ProbabilityMap map = blank_map(48, 48);
    fill(map, 10, 10, 29, 29, 1.0f);
    fill(map, 19, 19, 20, 20, 0.0f);
    const Detections found = DBPostProcess{}.call(std::move(map), 48, 48);
    ASSERT_EQ(found.boxes.size(), 2u);
    // Outer border first (it starts higher), then the border of the 2 x 2 hole.
    EXPECT_EQ(found.boxes[0], rect(0, 0, 38, 38));
    EXPECT_EQ(found.boxes[1], rect(16, 16, 22, 22));
    EXPECT_FLOAT_EQ(found.scores[0], 396.0f / 400.0f);
    EXPECT_FLOAT_EQ(found.scores[1], 12.0f / 16.0f);
}

TEST(NnOcrPpocr, OnlyTheFirstCandidatesInScanOrderAreExamined) {
    // 1001 blobs of 4 x 4 on an 8-pixel grid; the last one in raster order is never examined.
    ProbabilityMap map = blank_map(256, 256);
    for (size_t i = 0; i < 1001; ++i) {
        const size_t x = (i % 32) * 8 + 2;
        const size_t y = (i / 32) * 8 + 2;
        fill(map, x, y, x + 3, y + 3, i == 1000 ? 1.0f : 0.9f);
    }
    const Detections found = DBPostProcess{}.call(std::move(map), 256, 256);
    ASSERT_EQ(found.boxes.size(), 1000u);
    for (float score : found.scores) EXPECT_NEAR(score, 0.9f, 1e-5);
    EXPECT_EQ(found.boxes.front(), rect(0, 0, 6, 6));
}

TEST(NnOcrPpocr, ScoresStayWithTheirBoxesWhenTheFinalPassDrops) {
    // Scaled to a destination 8 pixels high, the thin blob's box is 3 rows high and dropped.
    ProbabilityMap map = blank_map(64, 64);
    fill(map, 4, 4, 20, 9, 0.8f);
    fill(map, 4, 30, 60, 60, 0.95f);
    const Detections found = DBPostProcess{}.call(std::move(map), 8, 64);
    ASSERT_EQ(found.boxes.size(), 1u);
    EXPECT_NEAR(found.scores[0], 0.95f, 1e-4);
}

TEST(NnOcrPpocr, ContourScoreModeAveragesTheBorder) {
    ProbabilityMap map = blank_map(32, 32);
    fill(map, 8, 8, 20, 20, 0.7f);
    fill(map, 9, 9, 19, 19, 0.2f);  // below the threshold: the blob is a ring of 0.7
    DBPostProcess settings;
    settings.score_mode = "contour";
    const Detections found = settings.call(map, 32, 32);
    ASSERT_FALSE(found.scores.empty());
    EXPECT_NEAR(found.scores[0], 0.7f, 1e-5);
    // The box mean takes in the low centre and drops the candidate.
    EXPECT_TRUE(DBPostProcess{}.call(map, 32, 32).boxes.empty());
}

}  // namespace
}  // namespace tesvani::nn::ocr::ocr_detect_ppocr::ppocr
