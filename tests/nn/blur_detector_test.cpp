/*
 * Checks the blur classifier in two layers. The first tests feed hand-made score arrays to
 * process_output and need no runtime, while the fixture tests load the runtime and send images
 * through real model files. Failures are expected as returned errors with a fixed message,
 * including when the model file cannot be opened.
 */
#include "nn/blur_detector.h"

#include "nn/image_feature_extract.h"
#include "nn/model_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tesvani::nn::blur_detector {
namespace {

using inference::FloatArray;
using inference::engine::ort_inference::ModelSource;

TEST(NnBlurDetector, ProcessOutputDecidesByTheFirstRow) {
    struct Case {
        const char* name;
        FloatArray scores;
        uint32_t index;
        float probability;
        const char* label;
    };
    // The probability is the softmax of the first row: scores 3 and 1 give 1 / (1 + e^-2) =
    // 0.8808, and 0 and 5 give 1 / (1 + e^-5) = 0.9933.
    const Case cases[] = {
        {"tie goes to blurred", {{1, 2}, {2.0f, 2.0f}}, 1, 0.5f, "Blurred"},
        {"sharp", {{1, 2}, {3.0f, 1.0f}}, 0, 0.8808f, "Sharp"},
        {"second row ignored", {{2, 2}, {0.0f, 5.0f, 9.0f, 0.0f}}, 1, 0.9933f, "Blurred"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto verdict = process_output(c.scores);
        ASSERT_TRUE(verdict.has_value()) << verdict.error().describe();
        EXPECT_EQ(verdict->class_index, c.index);
        EXPECT_NEAR(verdict->probability, c.probability, 1e-4);
        EXPECT_EQ(verdict->label, c.label);
    }
}

TEST(NnBlurDetector, ProcessOutputRefusesUnusableScores) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // In order: a shape without a row dimension, no rows, no classes, a NaN, an infinity, and one
    // value where the shape promises two.
    const FloatArray cases[] = {
        {{2}, {1.0f, 2.0f}},
        {{0, 2}, {}},
        {{1, 0}, {}},
        {{1, 2}, {nan, 1.0f}},
        {{1, 2}, {std::numeric_limits<float>::infinity(), 1.0f}},
        {{1, 2}, {1.0f}},
    };
    for (const auto& scores : cases) EXPECT_TRUE(process_output(scores).has_error());
    EXPECT_EQ(process_output({{1, 0}, {}}).error().message(), "Empty probability array");
}

class NnBlurDetectorModel : public testing::Test {
protected:
    void SetUp() override { test::load_runtime(); }
};

TEST_F(NnBlurDetectorModel, IsBlurReportsTheWinningProbability) {
    const auto net = BlurDetectorNet::create(ModelSource::path(test::model_path("blur_detector.onnx")));
    // The test model calls blue images sharp and red ones blurred.
    auto sharp = net.is_blur(test::uniform(900, 300, 0, 0, 255));
    ASSERT_TRUE(sharp.has_value()) << sharp.error().describe();
    EXPECT_FALSE(sharp->first);
    EXPECT_GT(sharp->second, 0.5f);
    auto blurred = net.is_blur(test::uniform(30, 30, 255, 0, 0));
    ASSERT_TRUE(blurred.has_value());
    EXPECT_TRUE(blurred->first);
    auto outputs = net.inference(test::gradient(10, 10));
    ASSERT_TRUE(outputs.has_value());
    // The model returns two arrays; the first holds one row with the two class scores.
    ASSERT_EQ(outputs->size(), 2u);
    EXPECT_EQ((*outputs)[0].shape, (std::vector<int64_t>{1, 2}));
}

TEST_F(NnBlurDetectorModel, EmptyImagesAndMissingModelsAreErrors) {
    const auto net = BlurDetectorNet::create(ModelSource::path(test::model_path("blur_detector.onnx")));
    // One zero side is enough for the error, so width and height are each tried alone.
    for (const auto& image : {RgbImage::black(0, 100), RgbImage::black(100, 0)}) {
        EXPECT_EQ(net.is_blur(image).error().message(), "图片宽高不能为0");
    }
    // Creating the net from a missing file still yields an object; the load error only shows up
    // when is_blur is called.
    const auto missing = BlurDetectorNet::create(ModelSource::path(test::model_path("none.onnx")));
    EXPECT_EQ(missing.is_blur(test::gradient(5, 5)).error().message(), "onnx 初始化失败");
    const auto features = image_feature_extract::FeatureExtract::create(
        ModelSource::path(test::model_path("image_feature.onnx")));
    // A very flat 3000 x 7 image must still give the full 384 values.
    auto values = features.extract_features(test::gradient(3000, 7));
    ASSERT_TRUE(values.has_value());
    EXPECT_EQ(values->size(), 384u);
}

}  // namespace
}  // namespace tesvani::nn::blur_detector
