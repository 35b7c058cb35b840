/*
 * Checks face alignment from a 21-value detection row to the 112 x 112 crop. The helpers build
 * rows from the template landmarks, and the tests then follow the stages: the enlarged window
 * around the box, the affine fit and its inverse, and the sampling table applied to the pixels.
 * When any tested stage fails, align_face_image prints the reason and returns the plain box crop
 * instead.
 */
#include "nn/face/landmark.h"

#include "nn/face/landmark/affine.h"
#include "nn/face/landmark/landmark_plus.h"
#include "nn/model_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tesvani::nn::face::landmark {
namespace {

using landmark_plus::ARCFACE_TEMPLATE;

//! A detection row with the given box and landmarks at template * scale + offset.
std::vector<float> row_for(std::array<float, 4> box, float scale, float dx, float dy) {
    // Row layout: the box corners at 0 to 3, the score at 4, then x, y and confidence for each
    // landmark from index 6. Landmark 4 fills 18, 19 and 20, hence 21 values. Index 5 stays 0.
    std::vector<float> row(21, 0.0f);
    std::copy(box.begin(), box.end(), row.begin());
    row[4] = 0.9f;
    for (size_t k = 0; k < 5; ++k) {
        row[6 + 3 * k] = ARCFACE_TEMPLATE[k][0] * scale + dx;
        row[7 + 3 * k] = ARCFACE_TEMPLATE[k][1] * scale + dy;
        row[8 + 3 * k] = 0.99f;
    }
    return row;
}

std::vector<float> with_landmarks(std::vector<float> row, std::vector<std::array<float, 2>> points) {
    // Only x and y are replaced; the confidences stay. The row is taken by value, so the caller's
    // copy is unchanged, and points must hold at least five entries.
    for (size_t k = 0; k < 5; ++k) {
        row[6 + 3 * k] = points[k][0];
        row[7 + 3 * k] = points[k][1];
    }
    return row;
}

TEST(NnFaceAlignment, WarpsTheLandmarksOntoTheTemplate) {
    // Landmarks at twice the template plus (100, 50): output pixel (u, v) samples the photo near
    // (2u + 100, 2v + 50), whose red and green are its x and y.
    const RgbImage image = nn::test::gradient(400, 400);
    const auto row = row_for({120, 110, 330, 290}, 2.0f, 100.0f, 50.0f);
    auto aligned = landmark_plus::arcface_norm_crop(image, row);
    ASSERT_TRUE(aligned.has_value()) << aligned.error().describe();
    ASSERT_EQ(aligned->width, 112u);
    ASSERT_EQ(aligned->height, 112u);
    // The probes stay below 256, where the gradient wraps: (70, 92) expects red 240 and green 234.
    // Close to the wrap, a small sampling error could read as a difference of about 255.
    for (auto [u, v] : {std::pair<uint32_t, uint32_t>{56, 72}, {38, 51}, {70, 92}, {20, 30}}) {
        EXPECT_NEAR(aligned->at(u, v)[0], (2 * u + 100) % 256, 2.0) << u << "," << v;
        EXPECT_NEAR(aligned->at(u, v)[1], (2 * v + 50) % 256, 2.0) << u << "," << v;
    }
    // align_face_image gives the same image and prints nothing.
    testing::internal::CaptureStdout();
    const RgbImage same = align_face_image(image, row);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The whole buffer is compared, so a successful call cannot have returned the box crop.
    EXPECT_EQ(same.pixels, aligned->pixels);
}

TEST(NnFaceAlignment, FailuresFallBackToTheBoxCrop) {
    const RgbImage image = nn::test::gradient(200, 160);
    const auto good = row_for({40, 30, 120, 130}, 1.0f, 30.0f, 20.0f);
    std::vector<float> twenty(good.begin(), good.end() - 1);
    struct Case {
        const char* name;
        std::vector<float> row;
        std::string error;
        // The expected fallback crop: its corner in the photo and its size.
        uint32_t x, y, w, h;
    };
    // The window adds a fifth of the box size on each side, so the good 80 x 100 box at (40, 30)
    // starts at (24, 10), and landmarks placed there all become (0, 0). Coincident points leave
    // the fit without a unique solution. So do the collinear ones, where x - y is 10 for every
    // point, which makes x, y and the constant term linearly dependent.
    const Case cases[] = {
        {"20 values", twenty, "输入数据长度应为21，实际为20", 40, 30, 80, 100},
        {"x2 = x1", [&] { auto r = good; r[2] = r[0]; return r; }(), "扩展后的边界框无效", 40, 30, 0, 100},
        {"sub-pixel width", [&] { auto r = good; r[2] = r[0] + 0.5f; return r; }(), "裁剪区域尺寸无效",
         40, 30, 0, 100},
        {"right of the photo", [&] { auto r = good; r[0] = 300; r[2] = 340; return r; }(),
         "扩展后的边界框无效", 200, 30, 0, 100},
        {"landmarks at the window corner",
         with_landmarks(good, {{24, 10}, {24, 10}, {24, 10}, {24, 10}, {24, 10}}),
         "创建landmark LUT失败: Singular matrix in QR solve", 40, 30, 80, 100},
        {"coincident landmarks",
         with_landmarks(good, {{30, 40}, {30, 40}, {30, 40}, {30, 40}, {30, 40}}),
         "创建landmark LUT失败: Singular matrix in QR solve", 40, 30, 80, 100},
        {"collinear landmarks",
         with_landmarks(good, {{50, 40}, {60, 50}, {70, 60}, {80, 70}, {95, 85}}),
         "创建landmark LUT失败: Singular matrix in QR solve", 40, 30, 80, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        const RgbImage out = align_face_image(image, c.row);
        // Exactly one line is expected, made of the fixed prefix, the error text and a newline.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "人脸对齐失败 " + c.error + "\n");
        ASSERT_EQ(out.width, c.w);
        ASSERT_EQ(out.height, c.h);
        // A crop with a zero side has no pixel to read. The box at x = 300 is such a case: both
        // edges are clipped to 200.
        if (c.w > 0 && c.h > 0) {
            EXPECT_EQ(out.at(0, 0)[0], image.at(c.x, c.y)[0]);
        }
    }
    // A box partly outside the photo is clipped and still aligns.
    auto clipped = landmark_plus::arcface_norm_crop(image, row_for({-20, -10, 60, 90}, 0.8f, -10, 0));
    EXPECT_TRUE(clipped.has_value()) << clipped.error().describe();
}

TEST(NnFaceAlignment, SamplingEdgeCases) {
    // A landmark that is not a number is no error: every sample is invalid, so all is black.
    const RgbImage white = nn::test::uniform(300, 300, 255, 255, 255);
    auto nan_row = row_for({60, 60, 240, 240}, 1.5f, 60, 50);
    // Index 6 is the x of the first landmark; one bad coordinate spoils the whole fitted
    // transform.
    nan_row[6] = std::numeric_limits<float>::quiet_NaN();
    auto black = landmark_plus::arcface_norm_crop(white, nan_row);
    ASSERT_TRUE(black.has_value()) << black.error().describe();
    EXPECT_EQ(black->pixels, std::vector<uint8_t>(112 * 112 * 3, 0));

    // White never comes out as 255: the weights are scaled by 65535 and the sum shifted by 16.
    auto aligned = landmark_plus::arcface_norm_crop(white, row_for({60, 60, 240, 240}, 1.5f, 60, 50));
    ASSERT_TRUE(aligned.has_value());
    size_t white_samples = 0;
    for (uint8_t v : aligned->pixels) {
        // 255 * 65535 >> 16 is 254. The zeros are samples that fell outside the usable area.
        EXPECT_TRUE(v == 254 || v == 0) << int(v);
        white_samples += v == 254;
    }
    // Without this count an entirely black result would pass the loop above.
    EXPECT_GT(white_samples, aligned->pixels.size() / 2);

    // An exact pixel hit (weights 65535, 0, 0, 0) gives p - 1; 0 stays 0; positions at the last
    // column or row, and invalid entries, give black.
    const std::vector<uint8_t> source = {0, 1, 2, 100, 200, 255, 7, 8, 9, 10, 11, 12};  // 2 x 2
    const affine::LandmarkLut table = {
        {0, 0, 65535, 0, 0, 0, true},
        {1, 0, 65535, 0, 0, 0, true},
        {0, 0, 0, 0, 0, 0, false},
    };
    // For the first entry, source values 0, 1 and 2 become 0, 0 and 1, since 1 * 65535 >> 16 is 0
    // and 2 * 65535 >> 16 is 1. The second entry sits in the last column and has no right
    // neighbour to blend with.
    EXPECT_EQ(affine::apply_landmark_lut(table, source, 2, 2),
              (std::vector<uint8_t>{0, 0, 1, 0, 0, 0, 0, 0, 0}));
    // The four weights add up to 65535, so a uniform area loses one just like an exact hit: 100
    // becomes 99. The image is 3 x 3 so that position (0, 0) has neighbours to the right and
    // below.
    const affine::LandmarkLut blend = {{0, 0, 16384, 16384, 16384, 16383, true}};
    std::vector<uint8_t> uniform;
    for (int i = 0; i < 9; ++i) uniform.insert(uniform.end(), {100, 200, 255});
    EXPECT_EQ(affine::apply_landmark_lut(blend, uniform, 3, 3), (std::vector<uint8_t>{99, 199, 254}));
}

TEST(NnFaceAlignment, LandmarksShiftByTheUnroundedWindowCorner) {
    // Box 15.6 .. 40.6: grown by 5 on each side, the window starts at 10.6; its pixels start at
    // column 10 while a landmark at 20.6 lands on 10.0.
    std::vector<float> row(21, 0.0f);
    row[0] = 15.6f;
    row[1] = 30.0f;
    row[2] = 40.6f;
    row[3] = 80.0f;
    row[6] = 20.6f;
    row[7] = 40.0f;
    auto window = landmark_plus::crop_window(100, 100, row);
    ASSERT_TRUE(window.has_value()) << window.error().describe();
    EXPECT_NEAR(window->ex1, 10.6f, 1e-4f);
    EXPECT_EQ(window->x, 10u);
    // Subtracting the whole-pixel column 10 instead of 10.6 would give 10.6 here.
    EXPECT_NEAR(window->landmarks[0][0], 10.0f, 1e-4f);
    // The box is 50 high, so it grows by 10 and the window starts at y = 20; the landmark at 40
    // lands on 20.
    EXPECT_NEAR(window->landmarks[0][1], 20.0f, 1e-4f);
}

TEST(NnFaceAffine, FitAndInverse) {
    // Points under a known shear-and-scale map are recovered exactly (up to f32 rounding).
    Eigen::MatrixXf src(5, 2), dst(5, 2);
    for (Eigen::Index k = 0; k < 5; ++k) {
        const float x = ARCFACE_TEMPLATE[size_t(k)][0], y = ARCFACE_TEMPLATE[size_t(k)][1];
        src(k, 0) = x;
        src(k, 1) = y;
        // These coefficients are the rows of the expected 2 x 3 matrix, with the constant in the
        // third column.
        dst(k, 0) = 1.5f * x + 0.25f * y - 7.0f;
        dst(k, 1) = -0.5f * x + 2.0f * y + 3.0f;
    }
    auto m = affine::estimate_affine_transform(src, dst);
    ASSERT_TRUE(m.has_value()) << m.error().describe();
    const float expected[2][3] = {{1.5f, 0.25f, -7.0f}, {-0.5f, 2.0f, 3.0f}};
    for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 3; ++c) EXPECT_NEAR((*m)(r, c), expected[r][c], 2e-3f);
    }
    auto inv = affine::invert_affine_transform(*m);
    ASSERT_TRUE(inv.has_value());
    const float x = 10, y = 20;
    // A point is sent through the fitted map and back through the inverse, which must return (10,
    // 20).
    const float fx = (*m)(0, 0) * x + (*m)(0, 1) * y + (*m)(0, 2);
    const float fy = (*m)(1, 0) * x + (*m)(1, 1) * y + (*m)(1, 2);
    EXPECT_NEAR((*inv)(0, 0) * fx + (*inv)(0, 1) * fy + (*inv)(0, 2), x, 1e-3f);
    EXPECT_NEAR((*inv)(1, 0) * fx + (*inv)(1, 1) * fy + (*inv)(1, 2), y, 1e-3f);

    // Four source points against five targets: the row counts must agree.
    Eigen::MatrixXf four(4, 2);
    four.setOnes();
    EXPECT_EQ(affine::estimate_affine_transform(four, dst).error().message(),
              "Landmark shapes do not match");
    EXPECT_EQ(affine::invert_affine_transform(Eigen::MatrixXf::Identity(3, 3)).error().message(),
              "Invalid affine matrix shape: [3, 3]");
    Eigen::MatrixXf singular(2, 3);
    // The determinant of the left 2 x 2 part is 1 * 4 - 2 * 2 = 0.
    singular << 1, 2, 0, 2, 4, 0;
    EXPECT_EQ(affine::invert_affine_transform(singular).error().message(),
              "Singular matrix, cannot invert (det = 0)");
    Eigen::MatrixXf tiny(2, 3);
    // The determinant is 1e-12, not zero, yet it counts as singular. The message prints it in
    // plain decimals rather than with an exponent.
    tiny << 1e-6f, 0, 0, 0, 1e-6f, 0;
    EXPECT_EQ(affine::invert_affine_transform(tiny).error().message(),
              "Singular matrix, cannot invert (det = 0.000000000001)");
}

}  // namespace
}  // namespace tesvani::nn::face::landmark
