/*
 * Runs the face verifier with a test model on small synthetic pictures and checks its results,
 * from session creation to the returned boxes. The fixture makes a new verifier for each test once
 * the runtime is loaded. Single-image calls serve as the reference for the batch call, whose
 * entries have to stay in the order of the input. The last two tests cover a verifier without a
 * usable model and the self-test, which finds its model in the build or in the work directory.
 */
#include "nn/face/yunet.h"

#include "nn/builtin_models.h"
#include "nn/model_fixtures.h"
#include "nn/test_onnxruntime.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tesvani::nn::face::yunet {
namespace {

using inference::engine::ort_inference::ModelSource;

class NnFaceYunet : public testing::Test {
protected:
    void SetUp() override {
        nn::test::load_runtime();
        verifier_.emplace(YuNet::create(128, ModelSource::path(nn::test::model_path("yunet.onnx"))));
    }
    std::optional<YuNet> verifier_;
};

//! A white image with a centred block of one colour.
RgbImage framed(uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b) {
    RgbImage image = nn::test::uniform(width, height, 255, 255, 255);
    // The block covers the middle half each way: for 100 x 60 it fills columns 25 to 74 and rows
    // 15 to 44.
    for (uint32_t y = height / 4; y < height * 3 / 4; ++y) {
        for (uint32_t x = width / 4; x < width * 3 / 4; ++x) {
            uint8_t* p = image.at(x, y);
            p[0] = r;
            p[1] = g;
            p[2] = b;
        }
    }
    return image;
}

TEST_F(NnFaceYunet, FindsFacesInTheExaminedImagesPixels) {
    ASSERT_TRUE(verifier_->has_session());
    auto found = verifier_->inference(framed(100, 60, 64, 0, 0));
    ASSERT_TRUE(found.has_value()) << found.error().describe();
    ASSERT_FALSE(found->empty());
    for (const auto& d : *found) {
        // Boxes are limited to the 100 x 60 picture rather than to the 128 canvas, and no later
        // face may outscore the first.
        EXPECT_LE(d.score, found->front().score);
        EXPECT_GE(d.bbox[0], 0.0f);
        EXPECT_LE(d.bbox[2], 100.0f);
        EXPECT_LE(d.bbox[3], 60.0f);
        EXPECT_GE(d.score, 0.7f);
    }
    for (const RgbImage& no_face : {RgbImage::black(112, 112), framed(112, 112, 160, 0, 96)}) {
        auto none = verifier_->inference(no_face);
        ASSERT_TRUE(none.has_value());
        EXPECT_TRUE(none->empty());
    }
    EXPECT_EQ(verifier_->inference(RgbImage::black(0, 10)).error().message(), "图片宽高不能为0");
}

TEST_F(NnFaceYunet, BatchEntriesComeFromTheirOwnImage) {
    const std::vector<RgbImage> images{framed(100, 60, 64, 0, 0), RgbImage::black(0, 10),
                                       nn::test::uniform(50, 50, 255, 255, 255),
                                       framed(90, 90, 255, 0, 0)};
    auto entries = verifier_->batch_inference(images);
    ASSERT_TRUE(entries.has_value()) << entries.error().describe();
    ASSERT_EQ(entries->size(), 4u);
    EXPECT_FALSE((*entries)[1].has_value());
    EXPECT_FALSE((*entries)[2].has_value());
    // Entries 0 and 3 have faces and the two between them have none, so a result shifted by a
    // skipped image would show up here.
    for (size_t i : {size_t{0}, size_t{3}}) {
        ASSERT_TRUE((*entries)[i].has_value()) << i;
        auto single = verifier_->inference(images[i]);
        ASSERT_TRUE(single.has_value());
        ASSERT_EQ((*entries)[i]->size(), single->size());
        for (size_t n = 0; n < single->size(); ++n) {
            EXPECT_EQ((*entries)[i]->at(n).bbox, single->at(n).bbox);
            EXPECT_NEAR((*entries)[i]->at(n).score, single->at(n).score, 1e-5f);
        }
    }
    // Only images without pixels, or none at all: no entries.
    EXPECT_TRUE(verifier_->batch_inference({RgbImage::black(0, 4), RgbImage::black(5, 0)})->empty());
    EXPECT_TRUE(verifier_->batch_inference({})->empty());
}

TEST_F(NnFaceYunet, WithoutModelEveryCallFails) {
    const YuNet none = YuNet::create(128, std::nullopt);
    EXPECT_EQ(none.inference(RgbImage::black(4, 4)).error().message(), YUNET_NOT_INITIALISED);
    // Even an empty batch fails without a session, whereas a loaded verifier answers it with an
    // empty list.
    EXPECT_EQ(none.batch_inference({}).error().message(), YUNET_NOT_INITIALISED);
    const YuNet broken = YuNet::create(128, ModelSource::path(nn::test::model_path("missing.onnx")));
    EXPECT_FALSE(broken.has_session());
    // A model of another form gives an error, not a crash.
    const YuNet other = YuNet::create(128, ModelSource::path(nn::test::model_path("arcface.onnx")));
    auto wrong = other.inference(RgbImage::black(20, 20));
    ASSERT_TRUE(wrong.has_error());
}

TEST_F(NnFaceYunet, RuntimeSelfTestUsesTheBuiltInVerifier) {
    tesvani::test::TempDir work;
    tesvani::test::ScopedEnv env("TESVANI_WORK_DIR", work.path().string());
    std::filesystem::create_directories(work / "weights");
    if (!builtin_models::embedded(builtin_models::BuiltinModel::YuNet)) {
        // With no model in the build, the first call fails for want of a weights file. The copy
        // then has to let the second call succeed, so the first failure must not be remembered.
        EXPECT_EQ(test_onnxruntime().error().message(), YUNET_NOT_INITIALISED);
        std::filesystem::copy_file(nn::test::model_path("yunet.onnx"), work / "weights" / "yunet.onnx");
    }
    auto ran = test_onnxruntime();
    EXPECT_TRUE(ran.has_value()) << ran.error().describe();
}

}  // namespace
}  // namespace tesvani::nn::face::yunet
