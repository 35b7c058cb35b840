/*
 * Checks how five shared models are loaded: nothing at construction, all in one pass at the first
 * request, and only what is still lacking after a failure. The loaders of Counted count their
 * calls, and the fixture's spawner hands the work to its runtime. A test builds a SharedModels
 * from both, calls it and compares the counters. The lambdas capture Counted and the fixture by
 * pointer, so these outlive the SharedModels local to a test. A separate test covers the rule for
 * blank text.
 */
#include "image_task/pool/serial/shared_models.h"

#include "entry/runtime.h"
#include "image_task/pool/analysis_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace tesvani::image_task::pool::serial::shared_models {
namespace {

using nn::inference::engine::ort_inference::ModelSource;

// The test models, each construction counted.
struct Counted {
    std::atomic<int> face{0}, feature{0}, ocr{0}, blur{0}, clip{0};
    // Atomic, like the counters, because the loaders run through spawn_blocking while the test
    // thread sets and reads these values.
    std::atomic<bool> ocr_throws{false};
    bool blur_without_session = false;

    // Each loader counts before it builds, so a construction that throws still shows in the
    // counts.
    Loaders loaders() {
        Loaders l;
        l.face = [this] {
            ++face;
            return std::optional(nn::face::FaceExtract::create(
                {ModelSource::path(nn::test::model_path("yolov8n_face.onnx")),
                 ModelSource::path(nn::test::model_path("arcface.onnx")),
                 ModelSource::path(nn::test::model_path("yunet.onnx"))}));
        };
        l.feature = [this] {
            ++feature;
            return std::optional(nn::image_feature_extract::FeatureExtract::create(
                ModelSource::path(nn::test::model_path("image_feature.onnx"))));
        };
        l.ocr = [this]() -> std::optional<nn::ocr::OCR> {
            ++ocr;
            if (ocr_throws) throw std::runtime_error("construction failed");
            return nn::ocr::OCR::create();
        };
        l.blur = [this] {
            ++blur;
            const std::string path = blur_without_session ? "/nonexistent/blur.onnx" : nn::test::model_path("blur_detector.onnx");
            return std::optional(nn::blur_detector::BlurDetectorNet::create(ModelSource::path(path)));
        };
        l.clip = [this]() -> std::optional<nn::siglip::Siglip> {
            ++clip;
            return std::nullopt;  // no weights
        };
        return l;
    }
    // The fixed order face, feature, ocr, blur, clip lets a test read from the array where a pass
    // stopped.
    std::array<int, 5> counts() const { return {face, feature, ocr, blur, clip}; }
};

class SharedModelsTest : public testing::Test {
protected:
    void SetUp() override {
        nn::test::load_runtime();
        test::init_images();
    }
    Spawner spawner() {
        return [this](std::function<void()> work) { runtime_.spawn_blocking(std::move(work)); };
    }
    entry::Runtime runtime_{1};
    Counted counted_;
};

TEST_F(SharedModelsTest, ConcurrentFirstCallsMakeOneLoadingPass) {
    SharedModels models(spawner(), counted_.loaders());
    EXPECT_EQ(counted_.counts(), (std::array<int, 5>{0, 0, 0, 0, 0}));
    // One request comes from another thread and one from this one. If both started a pass, a
    // counter would reach 2.
    std::thread other([&] { ASSERT_TRUE(models.get_clip()); });
    ASSERT_TRUE(models.get_face_extractor());
    other.join();
    EXPECT_EQ(counted_.counts(), (std::array<int, 5>{1, 1, 1, 1, 1}));
    ASSERT_TRUE(models.initialize_models());
    EXPECT_EQ(counted_.counts(), (std::array<int, 5>{1, 1, 1, 1, 1}));

    const auto blue = test::picture(64, 64, {0, 0, 255});
    auto features = models.get_feature_extractor()->extract_features(blue);
    ASSERT_TRUE(features) << features.error().describe();
    EXPECT_EQ(features->size(), 384u);
    auto verdict = models.get_blur_detector()->is_blur(blue);
    ASSERT_TRUE(verdict);
    EXPECT_FALSE(verdict->first);
    auto text = models.get_ocr()->inference(blue);
    ASSERT_TRUE(text) << text.error().describe();
    EXPECT_FALSE(text->has_value());  // nothing readable: no text rather than ""

    // A model without weights: its guard says so and its calls fail.
    auto clip = models.get_clip();
    ASSERT_TRUE(clip);
    EXPECT_FALSE(clip->available());
    EXPECT_EQ(clip->image_embedding(blue).error().message(), "CLIP model not initialized");
}

TEST_F(SharedModelsTest, AFailedPassKeepsWhatItLoadedAndTheNextLoadsTheRest) {
    counted_.ocr_throws = true;
    SharedModels models(spawner(), counted_.loaders());
    auto failed = models.initialize_models();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "blocking task failed: construction failed");
    // The pass stops at the throwing loader: ocr is counted though it failed, and blur and clip
    // are not reached.
    EXPECT_EQ(counted_.counts(), (std::array<int, 5>{1, 1, 1, 0, 0}));
    counted_.ocr_throws = false;
    ASSERT_TRUE(models.get_ocr());
    // Asking for one model loads all that was lacking: ocr goes from 1 to 2, blur and clip from 0
    // to 1, and the two kept models stay at 1.
    EXPECT_EQ(counted_.counts(), (std::array<int, 5>{1, 1, 2, 1, 1}));
}

TEST_F(SharedModelsTest, WarmUpIgnoresFailingModels) {
    counted_.blur_without_session = true;
    SharedModels models(spawner(), counted_.loaders());
    ASSERT_TRUE(models.warmup_models());
    EXPECT_EQ(counted_.counts(), (std::array<int, 5>{1, 1, 1, 1, 1}));
    // The warm-up succeeded although this model had no file to load; the failure shows when the
    // model is used.
    EXPECT_FALSE(models.get_blur_detector()->is_blur(test::picture(8, 8, {0, 0, 255})));
}

TEST(SharedModelsText, BlankTextIsOnlyUnicodeWhiteSpace) {
    // U+3000 and U+00A0 have the Unicode White_Space property; U+200B, the zero width space, does
    // not, so it counts as text.
    const std::pair<const char*, bool> cases[] = {
        {"", true}, {" \t\n\r", true}, {"\u3000\u00A0", true}, {" 12 ", false}, {"a", false}, {"\u200B", false}};
    for (const auto& [text, blank] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(is_blank(text), blank);
    }
}

}  // namespace
}  // namespace tesvani::image_task::pool::serial::shared_models
