/*
 * Checks the steps that turn an RGB image into the float tensor a model takes, together with the
 * resizing and padding helpers and the built-in model configurations. A value starts as an image
 * and becomes an array of shape {1, channels, height, width}, either by an explicit step or at the
 * end of the list, so the order of steps matters. Expected pixels are worked out by hand or taken
 * from the sampling helpers, and gradient images help to make a misplaced pixel visible.
 */
#include "nn/inference/pipeline/pipeline.h"

#include "nn/inference/architectures.h"
#include "nn/inference/pipeline/utils.h"
#include "nn/inference/sample.h"
#include "nn/model_fixtures.h"

#include <gtest/gtest.h>

namespace tesvani::nn::inference::pipeline {
namespace {

using image_preprocess::ResizeImageAdaptive;
using image_preprocess::ResizeRGBImage;
using test::at;
using test::gradient;

// The channel values of pixel (x, y) of a raw (0 to 255) tensor.
std::array<float, 3> pixel(const FloatArray& a, int64_t x, int64_t y) {
    // Arguments come as x, y but the tensor is indexed by channel, row, column, hence the swap.
    return {at(a, 0, y, x), at(a, 1, y, x), at(a, 2, y, x)};
}
std::array<float, 3> pixel(const RgbImage& image, uint32_t x, uint32_t y) {
    const uint8_t* p = image.at(x, y);
    return {float(p[0]), float(p[1]), float(p[2])};
}

FloatArray run(std::vector<TransformStep> steps, const RgbImage& image) {
    auto out = TransformationPipeline{std::move(steps)}.transform_image(image);
    EXPECT_TRUE(out.has_value()) << out.error().describe();
    // An empty array after a failure lets a caller's shape assertion end the test before it
    // indexes data.
    return out ? *out : FloatArray{};
}

TEST(NnInferencePipeline, EmptyListGivesRawBytesInRgbPlanes) {
    const RgbImage image = gradient(5, 3);
    const FloatArray a = run({}, image);
    ASSERT_EQ(a.shape, (std::vector<int64_t>{1, 3, 3, 5}));
    for (uint32_t y = 0; y < 3; ++y)
        for (uint32_t x = 0; x < 5; ++x) EXPECT_EQ(pixel(a, x, y), pixel(image, x, y));
}

TEST(NnInferencePipeline, BgrArrayReversesThePlanesAndToArrayTwiceChangesNothing) {
    const RgbImage image = gradient(4, 2);
    const FloatArray bgr = run({tensor::ToBgrArray{}}, image);
    const FloatArray twice = run({tensor::ToArray{}, tensor::ToArray{}}, image);
    EXPECT_EQ(twice, run({}, image));
    EXPECT_FLOAT_EQ(at(bgr, 0, 1, 3), float(image.at(3, 1)[2]));
    EXPECT_FLOAT_EQ(at(bgr, 2, 1, 3), float(image.at(3, 1)[0]));
}

TEST(NnInferencePipeline, StepsRefuseTheWrongKindOfValue) {
    struct Case {
        const char* name;
        std::vector<TransformStep> steps;
        const char* error;
    };
    // Normalising and transposing need an array, so leaving out ToArray fails; resizing needs an
    // image, so it must come before ToArray.
    const Case cases[] = {
        {"normalise image", {tensor::Normalization{{0, 0, 0}, {1, 1, 1}, false}}, "Not implemented"},
        {"transpose image", {tensor::Transpose{{0, 2, 3, 1}}}, "Not implemented"},
        {"resize array", {tensor::ToArray{}, ResizeRGBImage{2, 2}},
         "Image resize not implemented for Array4"},
        {"adaptive array", {tensor::ToArray{}, ResizeImageAdaptive{1.0f, 2, 2, 255, false}},
         "Image resize not implemented for Array4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = TransformationPipeline{c.steps}.transform_image(gradient(3, 3));
        ASSERT_TRUE(out.has_error());
        EXPECT_EQ(out.error().message(), c.error);
    }
}

TEST(NnInferencePipeline, NormalisationUsesTheChannelsOfItsArrayOrder) {
    const RgbImage image = test::uniform(2, 2, 255, 0, 51);
    const FloatArray a = run({tensor::ToBgrArray{},
                              tensor::Normalization{{0.5f, 0.25f, 0.0f}, {0.5f, 0.25f, 2.0f}, true}},
                             image);
    // Blue is 51 / 255 = 0.2, giving -0.6. Mean and deviation are matched by plane position, so a
    // list in RGB order would hit the wrong colours after ToBgrArray.
    EXPECT_FLOAT_EQ(at(a, 0, 0, 0), (0.2f - 0.5f) / 0.5f);  // blue plane first
    EXPECT_FLOAT_EQ(at(a, 1, 1, 1), (0.0f - 0.25f) / 0.25f);
    EXPECT_FLOAT_EQ(at(a, 2, 1, 0), (1.0f - 0.0f) / 2.0f);
    // The last field set to false skips the division by 255: (255 - 127) / 128 = 1.
    const FloatArray raw = run({tensor::ToArray{}, tensor::Normalization{{127, 127, 127}, {128, 128, 128}, false}},
                               image);
    EXPECT_FLOAT_EQ(at(raw, 0, 0, 0), 1.0f);
}

TEST(NnInferencePipeline, TransposeToChannelLast) {
    const RgbImage image = gradient(6, 4);
    const FloatArray a = run({tensor::ToArray{}, tensor::Transpose{{0, 2, 3, 1}}}, image);
    ASSERT_EQ(a.shape, (std::vector<int64_t>{1, 4, 6, 3}));
    // Output axis i comes from the input axis listed at i, so a pixel's channels lie together:
    // blue of pixel (2, 1) is at (1 * 6 + 2) * 3 + 2 = 26.
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 6; ++x)
            for (int c = 0; c < 3; ++c)
                EXPECT_EQ(a.data[(y * 6 + x) * 3 + c], float(image.at(x, y)[c]));
}

TEST(NnInferencePipeline, ExactResizeKeepsAnImageOfTheTargetSizeAndSamplesNearest) {
    const RgbImage image = gradient(8, 8);
    EXPECT_EQ(run({ResizeRGBImage{8, 8}}, image), run({}, image));
    // Width comes first in the step but last in the shape.
    const FloatArray half = run({ResizeRGBImage{4, 2}}, image);
    ASSERT_EQ(half.shape, (std::vector<int64_t>{1, 3, 2, 4}));
    // column i takes floor((i + 0.5) * 8 / 4) = 2i + 1; row j takes 4j + 2
    EXPECT_EQ(pixel(half, 3, 1), pixel(image, 7, 6));
    EXPECT_EQ(pixel(half, 0, 0), pixel(image, 1, 2));
}

TEST(NnInferencePipeline, AdaptiveFitOnWhiteCanvas) {
    const RgbImage image = gradient(1000, 500);
    const FloatArray a = run({ResizeImageAdaptive{1.0f, 640, 640, 255, false}}, image);
    ASSERT_EQ(a.shape, (std::vector<int64_t>{1, 3, 640, 640}));
    const RgbImage fitted = sample::resize(image, 640, 640, sample::SampleMode::Fit);
    ASSERT_EQ(fitted.height, 320u);
    // The 320 fitted rows are centred, leaving (640 - 320) / 2 = 160 rows above: the picture
    // covers rows 160 to 479, and 159 and 480 are the nearest rows outside it.
    EXPECT_EQ(pixel(a, 10, 159), (std::array<float, 3>{255, 255, 255}));
    EXPECT_EQ(pixel(a, 600, 480), (std::array<float, 3>{255, 255, 255}));
    EXPECT_EQ(pixel(a, 0, 160), pixel(image, 0, 0));
    EXPECT_EQ(pixel(a, 639, 479), pixel(image, 999, 499));
    EXPECT_EQ(pixel(a, 320, 320), pixel(fitted, 320, 160));
}

TEST(NnInferencePipeline, AdaptiveFitRepeatsTheImageFromTheTop) {
    const RgbImage image = gradient(1000, 500);
    // The side ratio 500 / 1000 = 0.5 lies below the threshold 0.75, so the image is fitted to 256
    // by 128. Repeating starts at row 0 with no centring, and row y + 128 shows row y again.
    const FloatArray a = run({ResizeImageAdaptive{0.75f, 256, 256, std::nullopt, true}}, image);
    ASSERT_EQ(a.shape, (std::vector<int64_t>{1, 3, 256, 256}));
    for (int64_t y : {0, 50, 127})
        for (int64_t x : {0, 77, 255}) EXPECT_EQ(pixel(a, x, y + 128), pixel(a, x, y));
    EXPECT_EQ(pixel(a, 0, 0), pixel(image, 1, 1));
}

TEST(NnInferencePipeline, AdaptiveFitPadsWithEdgeColours) {
    const RgbImage image = gradient(1000, 500);
    const FloatArray a = run({ResizeImageAdaptive{1.0f, 448, 448, std::nullopt, false}}, image);
    const RgbImage fitted = sample::resize(image, 448, 448, sample::SampleMode::Fit);
    ASSERT_EQ(fitted.height, 224u);
    // With neither a pad colour nor repetition, the margins take the average colour of the nearest
    // edge row: rows 0 to 111 from the top, rows 336 to 447 from the bottom, with the picture in
    // between from row 112.
    const auto top = utils::image_edge_average(fitted, utils::Line::Row, utils::Edge::First);
    const auto bottom = utils::image_edge_average(fitted, utils::Line::Row, utils::Edge::Last);
    for (int64_t y : {0, 111}) EXPECT_EQ(pixel(a, 200, y), (std::array<float, 3>{float(top[0]), float(top[1]), float(top[2])}));
    for (int64_t y : {336, 447})
        EXPECT_EQ(pixel(a, 5, y), (std::array<float, 3>{float(bottom[0]), float(bottom[1]), float(bottom[2])}));
    EXPECT_EQ(pixel(a, 100, 112), pixel(fitted, 100, 0));
}

TEST(NnInferencePipeline, AdaptiveCoverCropsTheMiddle) {
    struct Case {
        const char* name;
        RgbImage image;
        ResizeImageAdaptive step;
        uint32_t cover_w, cover_h;
    };
    // A ratio at or above the threshold selects cover: 0.5 against 0.0, and 0.9 against the
    // default used when no threshold is given.
    const Case cases[] = {
        {"threshold zero", gradient(1000, 500), {0.0f, 640, 640, std::nullopt, false}, 1280, 640},
        {"ratio 0.9 meets the default", gradient(900, 1000), {std::nullopt, 640, 640, 255, false}, 640, 711},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FloatArray a = run({c.step}, c.image);
        ASSERT_EQ(a.shape, (std::vector<int64_t>{1, 3, 640, 640}));
        const RgbImage covered = sample::resize(c.image, 640, 640, sample::SampleMode::Cover);
        ASSERT_EQ(covered.width, c.cover_w);
        ASSERT_EQ(covered.height, c.cover_h);
        // The crop is centred and an odd remainder rounds down: 1280 wide gives left = 320, and
        // 711 high gives top = 71 / 2 = 35.
        const uint32_t left = (c.cover_w - 640) / 2, top = (c.cover_h - 640) / 2;
        for (uint32_t p : {0u, 319u, 639u}) EXPECT_EQ(pixel(a, p, p), pixel(covered, left + p, top + p));
    }
}

TEST(NnInferencePipelineUtils, EdgePaddingFillsMarginsWithEdgeAverages) {
    RgbImage image = test::uniform(4, 2, 0, 0, 0);
    // first row averages to (10, 20, 30), last row to (100, 0, 7) rounded down from 7.5
    for (uint32_t x = 0; x < 4; ++x) {
        std::copy_n(std::array<uint8_t, 3>{uint8_t(x < 2 ? 0 : 20), 20, 30}.data(), 3, image.at(x, 0));
        std::copy_n(std::array<uint8_t, 3>{100, 0, uint8_t(x == 0 ? 30 : 0)}.data(), 3, image.at(x, 1));
    }
    // Five spare rows split into two above and three below, the odd one going to the bottom.
    const RgbImage out = utils::resize_with_edge_padding(image, 4, 7);
    ASSERT_EQ(out.height, 7u);
    const std::array<uint8_t, 3> first{10, 20, 30}, last{100, 0, 7};
    for (uint32_t y : {0u, 1u}) EXPECT_TRUE(std::equal(first.begin(), first.end(), out.at(3, y)));
    for (uint32_t y : {4u, 5u, 6u}) EXPECT_TRUE(std::equal(last.begin(), last.end(), out.at(0, y)));
    // Equal widths make the picture's rows contiguous in the output, so one comparison covers all
    // 4 * 2 * 3 = 24 bytes from row 2 on.
    EXPECT_TRUE(std::equal(image.pixels.begin(), image.pixels.end(), out.at(0, 2)));
    // an image that spans neither side, or is larger, comes back unchanged
    EXPECT_EQ(utils::resize_with_edge_padding(image, 6, 6).width, 4u);
    EXPECT_EQ(utils::resize_with_edge_padding(image, 3, 7).width, 4u);
}

TEST(NnInferencePipelineUtils, RepeatImageTiles) {
    const RgbImage image = gradient(3, 2);
    // Neither side is a multiple of the image, so the last tiles are cut: column 6 shows column 0
    // again.
    const RgbImage out = utils::repeat_image(image, 7, 5);
    for (uint32_t y = 0; y < 5; ++y)
        for (uint32_t x = 0; x < 7; ++x) EXPECT_EQ(pixel(out, x, y), pixel(image, x % 3, y % 2));
}

TEST(NnInferenceSample, OutputSizeByMode) {
    using sample::SampleMode;
    struct Case {
        SampleMode mode;
        uint32_t w, h, W, H, out_w, out_h;
    };
    // Fit takes the smaller of the two scales and Cover the larger: 900 by 1000 into 640 gives
    // 0.711 and 0.64, so Cover uses 0.711 and the height becomes 711.
    const Case cases[] = {
        {SampleMode::Fit, 1000, 500, 640, 640, 640, 320},
        {SampleMode::Cover, 1000, 500, 640, 640, 1280, 640},
        {SampleMode::Fit, 500, 1000, 256, 256, 128, 256},
        {SampleMode::Cover, 900, 1000, 640, 640, 640, 711},
        {SampleMode::Exact, 900, 1000, 64, 32, 64, 32},
        {SampleMode::Fit, 3, 2, 100, 100, 100, 67},  // 66.67 rounds up
    };
    for (const auto& c : cases) {
        auto [w, h] = sample::output_size(c.mode, c.w, c.h, c.W, c.H);
        EXPECT_EQ(w, c.out_w) << c.w << "x" << c.h;
        EXPECT_EQ(h, c.out_h) << c.w << "x" << c.h;
    }
}

TEST(NnInferenceArchitectures, BuiltInConfigurations) {
    using architectures::ModelKind;
    auto custom = architectures::load_model_config({ModelKind::FeatureExtractCustomLayer, "layer_x"});
    EXPECT_EQ(custom.name, "FeatureExtractCustomLayer");
    EXPECT_EQ(custom.feature_layer, "layer_x");
    auto face = architectures::load_model_config({ModelKind::Yolov8nFace, {}});
    EXPECT_EQ(face.name, "yolov8n-face");
    EXPECT_FALSE(face.feature_layer.has_value());
    ASSERT_EQ(face.transforms.steps.size(), 4u);
    const auto& resize = std::get<ResizeImageAdaptive>(face.transforms.steps[0]);
    EXPECT_EQ(resize.pad_colour, 255);
    auto blur = architectures::load_model_config({ModelKind::BlurDetectorNet, {}});
    EXPECT_TRUE(std::holds_alternative<tensor::ToBgrArray>(blur.transforms.steps[1]));
    // ShuffleNet's layer is built in and needs none from the caller, while the custom kind takes
    // the name it is given.
    EXPECT_EQ(architectures::load_model_config({ModelKind::ShuffleNet, {}}).feature_layer,
              "ReduceMean_259");
}

}  // namespace
}  // namespace tesvani::nn::inference::pipeline
