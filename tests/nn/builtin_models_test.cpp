/*
 * Checks where the bundled models are found. Each test points TESVANI_WORK_DIR at a fresh
 * temporary folder, looks models up while its weights folder is empty, copies the files in and
 * looks again. A file in that folder must win over bytes compiled into the program.
 */
#include "nn/builtin_models.h"

#include "nn/blur_detector.h"
#include "nn/image_feature_extract.h"
#include "nn/model_fixtures.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tesvani::nn::builtin_models {
namespace {

namespace fs = std::filesystem;

TEST(NnBuiltinModels, LookedUpInTheWeightsFolder) {
    nn::test::load_runtime();
    tesvani::test::TempDir work;
    // The variable has to be set before the first lookup. It is declared after the folder, so it
    // is destroyed first.
    tesvani::test::ScopedEnv env("TESVANI_WORK_DIR", work.path().string());
    fs::create_directories(work / "weights");

    // Without the files the models still build and report their error on every call.
    EXPECT_TRUE(find(BuiltinModel::ImageFeature).has_error());
    const auto no_features = image_feature_extract::FeatureExtract::create();
    EXPECT_EQ(no_features.extract_features(nn::test::gradient(4, 4)).error().message(), "onnx 初始化失败");

    fs::copy_file(nn::test::model_path("image_feature.onnx"), work / "weights" / "image_feature.onnx");
    fs::copy_file(nn::test::model_path("blur_detector.onnx"), work / "weights" / "blur_detector.onnx");
    EXPECT_EQ(find(BuiltinModel::ImageFeature).value(), (work / "weights" / "image_feature.onnx").string());
    // New objects are created after the copy; the one built earlier without a file is not reused.
    EXPECT_EQ(image_feature_extract::FeatureExtract::create().extract_features(nn::test::gradient(4, 4))->size(), 384u);
    EXPECT_TRUE(blur_detector::BlurDetectorNet::create().is_blur(nn::test::gradient(4, 4)).has_value());
}

TEST(NnBuiltinModels, AFileInTheWeightsFolderReplacesACompiledInModel) {
    nn::test::load_runtime();
    tesvani::test::TempDir work;
    tesvani::test::ScopedEnv env("TESVANI_WORK_DIR", work.path().string());
    fs::create_directories(work / "weights");
    using inference::engine::ort_inference::ModelSource;
    for (BuiltinModel model : {BuiltinModel::Yolov8nFace, BuiltinModel::ArcFace, BuiltinModel::YuNet}) {
        const std::string name(file_name(model));
        SCOPED_TRACE(name);
        auto found = source(model);
        // Which models are compiled in depends on the build, so both outcomes are accepted here:
        // the embedded bytes, or an error that names the wanted file.
        if (const auto bytes = embedded(model)) {
            ASSERT_TRUE(found.has_value());
            EXPECT_TRUE(std::holds_alternative<std::span<const uint8_t>>(found->value));
        } else {
            ASSERT_TRUE(found.has_error());
            EXPECT_NE(found.error().describe().find(name), std::string::npos);
        }
        fs::copy_file(nn::test::model_path(name), work / "weights" / name);
        found = source(model);
        ASSERT_TRUE(found.has_value());
        // std::get throws if the source still holds the embedded bytes, so this also proves that
        // the path has replaced them.
        EXPECT_EQ(std::get<std::string>(found->value), (work / "weights" / name).string());
    }
}

}  // namespace
}  // namespace tesvani::nn::builtin_models
