/*
 * Drives the ONNX Runtime engine with model files and checks the data, shapes and error values
 * that come back. An engine pairs a model's configuration, which turns images into tensors, with a
 * session that runs them; the tests build it through the configuration loader, or by hand where a
 * failure needs an unusual set of steps. Later tests call sessions directly, without images. The
 * fixture loads the runtime before each of its tests, and the device test changes a process-wide
 * environment variable.
 */
#include "nn/inference/engine/ort_inference.h"

#include "nn/inference/architectures.h"
#include "nn/model_fixtures.h"
#include "utils/env.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>

namespace tesvani::nn::inference::engine::ort_inference {
namespace {

using architectures::ModelKind;
using test::model_path;

class NnOrtInference : public testing::Test {
protected:
    void SetUp() override { test::load_runtime(); }

    static OrtEngine engine(ModelKind kind, const std::string& model, std::string layer = {}) {
        return OrtEngine::create(architectures::load_model_config({kind, std::move(layer)}),
                                 ModelSource::path(model_path(model)));
    }
};

TEST_F(NnOrtInference, FeatureModelGivesItsOutputFlattened) {
    const OrtEngine e = engine(ModelKind::FeatureExtractNet, "image_feature.onnx");
    ASSERT_TRUE(e.has_session());
    // A single colour makes the result independent of resizing: 255, 0 and 51 become 1.0, 0.0 and
    // 0.2 after division by 255, the values that n normalises below.
    auto features = e.extract_features(test::uniform(300, 200, 255, 0, 51));
    ASSERT_TRUE(features.has_value()) << features.error().describe();
    ASSERT_EQ(features->size(), 384u);
    // The test model gives sum_c normalised_c * sin(0.37 (c * 384 + d)).
    const float n[3] = {(1.0f - 0.485f) / 0.229f, (0.0f - 0.456f) / 0.224f, (0.2f - 0.406f) / 0.225f};
    for (int d : {0, 100, 383}) {
        float expected = 0;
        for (int c = 0; c < 3; ++c) expected += n[c] * std::sin(0.37f * float(c * 384 + d));
        EXPECT_NEAR((*features)[size_t(d)], expected, 1e-3) << d;
    }
}

TEST_F(NnOrtInference, InferenceRequestsTheFirstOutputAgainAtTheEnd) {
    const OrtEngine e = engine(ModelKind::ArcfaceMobilefacenet, "arcface.onnx");
    auto outputs = e.inference(test::gradient(50, 60));
    ASSERT_TRUE(outputs.has_value()) << outputs.error().describe();
    ASSERT_EQ(outputs->size(), 2u);
    EXPECT_EQ((*outputs)[0].shape, (std::vector<int64_t>{1, 512}));
    EXPECT_EQ((*outputs)[0], (*outputs)[1]);
}

TEST_F(NnOrtInference, FeatureLayerComesLastAndFeaturesReadTheFirstOutput) {
    auto config = architectures::load_model_config({ModelKind::FeatureExtractCustomLayer, "pooler_output"});
    // Swaps the first step for a fixed 256 by 256 resize and keeps the remaining steps of the
    // loaded configuration; the model then returns the four rows of 768 values checked below.
    config.transforms.steps.front() = pipeline::image_preprocess::ResizeRGBImage{256, 256};
    const OrtEngine e = OrtEngine::create(config, ModelSource::path(model_path("siglip_vision.onnx")));
    auto outputs = e.inference(test::gradient(40, 40));
    ASSERT_TRUE(outputs.has_value()) << outputs.error().describe();
    ASSERT_EQ(outputs->size(), 3u);
    EXPECT_EQ((*outputs)[0].shape, (std::vector<int64_t>{1, 4, 768}));
    // The named layer is also one of the model's own outputs, so it appears at its own place,
    // index 1, and again at the end.
    EXPECT_EQ((*outputs)[2], (*outputs)[1]);
    auto features = e.extract_features(test::gradient(40, 40));
    ASSERT_TRUE(features.has_value());
    // 4 * 768 = 3072 values match the flattened output 0, not the pooler_output layer that the
    // configuration names.
    EXPECT_EQ(features->size(), 4u * 768u);
}

TEST_F(NnOrtInference, EngineWithoutSessionFailsEveryCallButEmptyBatches) {
    const OrtEngine e = engine(ModelKind::FeatureExtractNet, "missing.onnx");
    EXPECT_FALSE(e.has_session());
    const RgbImage image = test::gradient(10, 10);
    EXPECT_EQ(e.extract_features(image).error().message(), NOT_INITIALISED);
    EXPECT_EQ(e.inference(image).error().message(), NOT_INITIALISED);
    EXPECT_EQ(e.batch_inference({image}).error().message(), NOT_INITIALISED);
    // An empty batch returns an empty result before the missing session matters, so callers need
    // no special case for it.
    auto empty = e.batch_extract_features({});
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
}

TEST_F(NnOrtInference, LoadFailuresAreErrorValues) {
    const std::vector<uint8_t> junk{1, 2, 3, 4};
    EXPECT_TRUE(new_session_by_buff(junk).has_error());
    // Unlike the engine() helper, which goes through create, load reports a missing file at once
    // instead of handing back an object that fails later.
    EXPECT_TRUE(OrtEngine::load(ModelSource::path(model_path("missing.onnx"))).has_error());
    auto ok = OrtEngine::load(ModelSource::path(model_path("add_one.onnx")));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->input_names(), std::vector<std::string>{"x"});
}

TEST_F(NnOrtInference, BatchSplitsTheOutputPerImage) {
    const OrtEngine e = engine(ModelKind::ArcfaceMobilefacenet, "arcface.onnx");
    // Three different sizes can share a batch because the configuration resizes them to one shape
    // first.
    const std::vector<RgbImage> images{test::uniform(20, 30, 255, 0, 0), test::gradient(64, 64),
                                       test::uniform(9, 5, 0, 0, 255)};
    auto arrays = e.batch_inference(images);
    ASSERT_TRUE(arrays.has_value()) << arrays.error().describe();
    ASSERT_EQ(arrays->size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ((*arrays)[i].shape, (std::vector<int64_t>{512}));
        auto single = e.extract_features(images[i]);
        ASSERT_TRUE(single.has_value());
        for (size_t d = 0; d < 512; d += 97) EXPECT_NEAR((*arrays)[i].data[d], (*single)[d], 1e-4);
    }
}

TEST_F(NnOrtInference, BatchFailures) {
    // With no transform steps the images keep their sizes, so a 4 by 4 and a 5 by 4 tensor cannot
    // be stacked and the call fails before the model runs.
    models::ModelConfig raw{"raw", {}, std::nullopt, 0, 0};
    const OrtEngine unresized(raw, OrtEngine::load(ModelSource::path(model_path("arcface.onnx"))).value());
    EXPECT_EQ(unresized.batch_inference({test::gradient(4, 4), test::gradient(5, 4)}).error().message(),
              "Cannot create batch tensor");

    // Both images become 2 by 2 here, so stacking succeeds and the failure moves to the split: the
    // output cannot be divided between two images.
    models::ModelConfig tiny{"tiny", {{pipeline::image_preprocess::ResizeRGBImage{2, 2}}}, std::nullopt, 2, 2};
    const OrtEngine collapse(tiny, OrtEngine::load(ModelSource::path(model_path("batch_collapse.onnx"))).value());
    EXPECT_EQ(collapse.batch_inference({test::gradient(4, 4), test::gradient(4, 4)}).error().message(),
              "Cannot reshape single output");

    // The feature model's batch axis is fixed at one: the runtime refuses two images.
    const OrtEngine fixed = engine(ModelKind::FeatureExtractNet, "image_feature.onnx");
    auto refused = fixed.batch_inference({test::gradient(4, 4), test::gradient(4, 4)});
    ASSERT_TRUE(refused.has_error());
    EXPECT_NE(refused.error().message(), "Cannot reshape single output");
}

TEST_F(NnOrtInference, SessionRunsIntegerInputsAndReadsMetadata) {
    auto text = OrtEngine::load(ModelSource::path(model_path("siglip_text.onnx")));
    ASSERT_TRUE(text.has_value());
    std::vector<int64_t> ids(64, 0);
    ids[0] = 10;
    auto outputs = text->run({InputTensor::int64s("input_ids", {1, 64}, ids)}, {"pooler_output"});
    ASSERT_TRUE(outputs.has_value()) << outputs.error().describe();
    // Two levels can fail: the run as a whole, and a single requested output, which is an optional
    // of its own.
    ASSERT_TRUE((*outputs)[0].has_value());
    EXPECT_NEAR((*outputs)[0]->data[0], 10 * 0.001f, 1e-5);

    auto rec = OrtEngine::load(ModelSource::path(model_path("ppocr_rec.onnx")));
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->custom_metadata("character").value(), std::optional<std::string>("a\nb\nc\nd\ne\nf\ng\nh\ni\nj"));
    // An absent key is a successful lookup with no value, not an error.
    EXPECT_EQ(rec->custom_metadata("nothing").value(), std::nullopt);
}

// The sessions that keep their working blocks share one arena while one of them lives: kept
// after the last, it held a pass's working memory for good.
TEST_F(NnOrtInference, SharedArenaLivesWithItsSessions) {
    std::ifstream in(model_path("ppocr_rec.onnx"), std::ios::binary);
    const std::vector<uint8_t> model{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    SessionSettings settings;
    settings.memory_arena = true;
    const auto run = [](const Session& session) {
        const FloatArray input{{1, 3, 48, 320}, std::vector<float>(3 * 48 * 320, 0.5f)};
        auto outputs = session.run({InputTensor::floats(session.input_names().front(), input)},
                                   {session.output_names().front()});
        return outputs.has_value() && (*outputs)[0].has_value();
    };
    // The second round proves that the arena can be built again after the first round let it go.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        {
            auto first = new_session_by_buff(model, settings);
            auto second = new_session_by_buff(model, settings);
            ASSERT_TRUE(first.has_value() && second.has_value());
            EXPECT_EQ(shared_arena_holders(), 2u);
            EXPECT_TRUE(run(*first));
            EXPECT_TRUE(run(*second));
            auto own = new_session_by_buff(model);
            ASSERT_TRUE(own.has_value());
            EXPECT_EQ(shared_arena_holders(), 2u) << "a session without the arena holds none";
        }
        // The inner block has ended and destroyed its sessions, so the last holder is gone;
        // checking inside it would still find two.
        EXPECT_EQ(shared_arena_holders(), 0u);
    }
}

TEST(NnOrtInferenceDevice, SettingIsReadLowerCased) {
    struct Case {
        // No value means the variable is removed, which is a separate case from setting it to an
        // empty string.
        std::optional<const char*> value;
        const char* device;
    };
    // Letter case is folded but spaces are not trimmed: GPU gives gpu, while cpu with a leading
    // space is unknown and falls back to auto.
    const Case cases[] = {{"GPU", "gpu"}, {"cpu", "cpu"}, {" cpu", "auto"}, {"", "auto"},
                          {"tpu", "auto"}, {std::nullopt, "auto"}};
    for (const auto& c : cases) {
        if (c.value) {
            utils::env::set("TESVANI_INFERENCE_DEVICE", *c.value);
        } else {
            utils::env::remove("TESVANI_INFERENCE_DEVICE");
        }
        EXPECT_EQ(inference_device(), c.device) << c.value.value_or("unset");
        EXPECT_EQ(get_execution_providers().size(), 1u);
    }
    utils::env::remove("TESVANI_INFERENCE_DEVICE");
}

}  // namespace
}  // namespace tesvani::nn::inference::engine::ort_inference
