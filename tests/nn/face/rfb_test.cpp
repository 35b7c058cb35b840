#include "nn/face/rfb.h"

#include "image_ops/open.h"
#include "nn/builtin_models.h"
#include "nn/face.h"
#include "nn/face/utils.h"
#include "nn/model_fixtures.h"
#include "support/image_fixtures.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

namespace tesvani::nn::face::rfb {
namespace {

namespace fs = std::filesystem;
using inference::FloatArray;
using inference::engine::ort_inference::ModelSource;

TEST(NnFaceRfb, DecodeKeepsConfidentBoxesInInputPixels) {
    const FloatArray scores{{1, 3, 2}, {0.1f, 0.9f, 0.8f, 0.2f, 0.3f, 0.7f}};
    const FloatArray boxes{{1, 3, 4}, {0.1f, 0.2f, 0.3f, 0.6f, 0, 0, 1, 1, 0.5f, 0.5f, 0.6f, 0.6f}};
    auto found = decode(scores, boxes, 320, 240, 0.7f);
    ASSERT_TRUE(found.has_value()) << found.error().describe();
    // The third scores exactly the threshold and is left out.
    ASSERT_EQ(found->size(), 1u);
    EXPECT_FLOAT_EQ((*found)[0].x1, 32);
    EXPECT_FLOAT_EQ((*found)[0].y1, 48);
    EXPECT_FLOAT_EQ((*found)[0].x2, 96);
    EXPECT_FLOAT_EQ((*found)[0].y2, 144);
    EXPECT_FLOAT_EQ((*found)[0].score, 0.9f);

    const std::pair<FloatArray, FloatArray> broken[] = {
        {FloatArray{{1, 3, 3}, std::vector<float>(9)}, boxes},
        {scores, FloatArray{{1, 2, 4}, std::vector<float>(8)}},
        {scores, FloatArray{{1, 3, 4}, std::vector<float>(5)}},
        {FloatArray{{1, 3, 2}, {0, std::nanf(""), 0, 0, 0, 0}}, boxes},
    };
    for (const auto& [s, b] : broken) EXPECT_TRUE(decode(s, b, 320, 240, 0.7f).has_error());
}

TEST(NnFaceRfb, SuppressionKeepsTheBestOfOverlappingBoxes) {
    const std::vector<Box> boxes{{0, 0, 10, 10, 0.8f}, {1, 0, 11, 10, 0.9f}, {20, 20, 30, 30, 0.75f},
                                 {0, 0, 10, 30, 0.95f}};
    const auto kept = suppress(boxes, NMS_IOU);
    // (0,0,10,30) overlaps (1,0,11,10) by 90/310 only; the two 10 x 10 boxes by 90/110.
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_FLOAT_EQ(kept[0].score, 0.95f);
    EXPECT_FLOAT_EQ(kept[1].score, 0.9f);
    EXPECT_FLOAT_EQ(kept[2].score, 0.75f);
    EXPECT_FLOAT_EQ(iou({0, 0, 10, 10}, {5, 0, 15, 10}), 50.0f / 150.0f);
    EXPECT_EQ(iou({0, 0, 0, 10}, {0, 0, 0, 10}), 0.0f);
}

TEST(NnFaceRfb, AFaceCountsWhenFoundAtTwoScalesOrTooSmallForACoarserOne) {
    const std::vector<Found> found{
        // Found at two scales, one box each: kept once, as the better box.
        {{100, 100, 160, 160, 0.9f}, 1.0f},
        {{102, 101, 161, 158, 0.95f}, 0.5f},
        // Found twice at one scale only (two windows): left out.
        {{300, 100, 360, 160, 0.99f}, 1.0f},
        {{301, 100, 361, 161, 0.9f}, 1.0f},
        // Small, at one scale: kept.
        {{10, 10, 20, 22, 0.8f}, 1.0f},
        // At another scale, but elsewhere: does not confirm the box above.
        {{300, 300, 360, 360, 0.9f}, 0.5f},
    };
    const auto faces = confirm(found, 24);
    ASSERT_EQ(faces.size(), 2u);
    EXPECT_FLOAT_EQ(faces[0].score, 0.95f);
    EXPECT_FLOAT_EQ(faces[1].x1, 10);
}

// Every face from a fiftieth of the short side (6 pixels at least: small photos are enlarged
// twice at most) to the whole short side, anywhere in the photo, lies whole in some window at a
// scale where the network sees it between its smallest prior and its input's height.
TEST(NnFaceRfb, EveryFaceFromAFiftiethOfTheShortSideFitsOneWindow) {
    const std::pair<uint32_t, uint32_t> sizes[] = {{512, 512}, {548, 342}, {4000, 3000}, {3000, 4000},
                                                  {200, 120}, {6000, 1000}, {320, 240}, {240, 180}, {90, 60}};
    for (const auto& [width, height] : sizes) {
        SCOPED_TRACE(fmt::format("{} x {}", width, height));
        const auto tiles = plan(width, height);
        ASSERT_FALSE(tiles.empty());
        const float short_side = float(std::min(width, height));
        for (float side = std::max(6.0f, SMALLEST_FACE * short_side); side <= short_side; side *= 1.3f) {
            for (float fx : {0.0f, 0.21f, 0.5f, 0.77f, 1.0f}) {
                for (float fy : {0.0f, 0.33f, 0.5f, 0.9f, 1.0f}) {
                    const float x = fx * (float(width) - side), y = fy * (float(height) - side);
                    const bool seen = std::any_of(tiles.begin(), tiles.end(), [&](const Tile& t) {
                        const float s = side * t.scale, e = 1.0f;  // a scaled side is rounded to whole pixels
                        return s >= 10.0f && s <= float(INPUT_HEIGHT) && x * t.scale + e >= float(t.x) &&
                               y * t.scale + e >= float(t.y) && (x + side) * t.scale <= float(t.x + INPUT_WIDTH) + e &&
                               (y + side) * t.scale <= float(t.y + INPUT_HEIGHT) + e;
                    });
                    EXPECT_TRUE(seen) << "face of " << side << " at " << x << ", " << y;
                }
            }
        }
    }
    EXPECT_TRUE(plan(0, 10).empty());
}

TEST(NnFaceRfb, FivePointsOfSixtyEight) {
    std::vector<float> points(136);
    for (size_t k = 0; k < 68; ++k) points[2 * k] = float(k), points[2 * k + 1] = float(100 + k);
    const auto five = five_points(points);
    const std::array<float, 10> expected{38.5f, 138.5f, 44.5f, 144.5f, 30, 130, 48, 148, 54, 154};
    for (size_t i = 0; i < 10; ++i) EXPECT_FLOAT_EQ(five[i], expected[i]) << i;
}

// The detector and landmark network the program carries, on public-domain and documentation
// photos; the boxes and points were drawn by hand.
class NnFaceRfbReal : public testing::Test {
protected:
    void SetUp() override {
        nn::test::load_runtime();
        tesvani::test::init_images();
        const auto detector = builtin_models::compiled_in(builtin_models::BuiltinModel::LightFaceDetector);
        const auto landmarks = builtin_models::compiled_in(builtin_models::BuiltinModel::FaceLandmarks);
        ASSERT_TRUE(detector && landmarks) << "the build did not compile in third_party/face-models/fr_*.onnx";
        detector_.emplace(Detector::create(ModelSource::bytes(*detector), ModelSource::bytes(*landmarks)));
        ASSERT_TRUE(detector_->has_session() && detector_->has_landmarks());
    }

    static RgbImage open(const std::string& name) {
        auto image = image_ops::image_open(fs::path(TESVANI_TEST_PHOTOS) / name);
        EXPECT_TRUE(image.has_value()) << name;
        return image ? utils::to_rgb(*image) : RgbImage{};
    }

    std::vector<yolov8n_face_with_landmarks::DetectionRow> detect(const RgbImage& photo) const {
        auto rows = detector_->detect(photo);
        EXPECT_TRUE(rows.has_value()) << rows.error().describe();
        return rows ? *rows : std::vector<yolov8n_face_with_landmarks::DetectionRow>{};
    }

    static std::string describe(const std::vector<yolov8n_face_with_landmarks::DetectionRow>& rows) {
        std::string out;
        for (const auto& r : rows) {
            out += fmt::format("[{:.0f} {:.0f} {:.0f} {:.0f} {:.2f}; {:.0f},{:.0f} {:.0f},{:.0f} {:.0f},{:.0f} "
                               "{:.0f},{:.0f} {:.0f},{:.0f}] ",
                               r[0], r[1], r[2], r[3], r[4], r[6], r[7], r[9], r[10], r[12], r[13], r[15], r[16],
                               r[18], r[19]);
        }
        return out;
    }

    std::optional<Detector> detector_;
};

struct HandMade {
    const char* photo;
    Box box;
};

TEST_F(NnFaceRfbReal, FindsTheFacesOfRealPhotosAndAlmostNoneWhereThereIsNone) {
    const HandMade faces[] = {
        {"astronaut.png", {172, 75, 278, 185}},
        {"camera.png", {205, 125, 265, 195}},
        {"messi5.jpg", {215, 88, 257, 132}},
    };
    for (const auto& [name, hand] : faces) {
        const auto rows = detect(open(name));
        float best = 0;
        for (const auto& r : rows) best = std::max(best, iou(hand, Box{r[0], r[1], r[2], r[3], r[4]}));
        EXPECT_GE(best, 0.5f) << name << ": " << describe(rows);
    }
    size_t false_faces = 0;
    std::string seen;
    for (const char* name : {"coffee.png", "coins.png", "chelsea.png"}) {
        const auto rows = detect(open(name));
        false_faces += rows.size();
        seen += fmt::format("{}: {}\n", name, describe(rows));
    }
    EXPECT_LE(false_faces, 1u) << seen;
}

// The five points land on the astronaut's eyes, nose and mouth corners, in the order the
// alignment takes them.
TEST_F(NnFaceRfbReal, LandmarksPlaceTheFivePointsOnTheFace) {
    const auto rows = detect(open("astronaut.png"));
    ASSERT_FALSE(rows.empty());
    const auto& r = rows.front();
    const std::array<std::array<float, 2>, 5> hand{{{204, 100.5f}, {246, 103}, {223, 127.5f}, {204, 141}, {244, 142}}};
    const float tolerance = 0.08f * (r[2] - r[0]);
    for (size_t k = 0; k < 5; ++k) {
        EXPECT_NEAR(r[6 + 3 * k], hand[k][0], tolerance) << k << ": " << describe(rows);
        EXPECT_NEAR(r[7 + 3 * k], hand[k][1], tolerance) << k << ": " << describe(rows);
        EXPECT_EQ(r[8 + 3 * k], 1.0f);
    }
}

}  // namespace
}  // namespace tesvani::nn::face::rfb
