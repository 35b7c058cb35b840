/*
 * Runs the whole tagger, from image to named tags, with a small test model in a folder of its own.
 * The tag table is looked up beside the model file, so each test controls the outcome by choosing
 * which CSV files it writes there before creating the tagger. An absent table or an unreadable
 * model does not stop creation; the error comes back from inference.
 */
#include "nn/tagger.h"

#include "nn/model_fixtures.h"
#include "nn/tagger/test_vocabulary.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tesvani::nn::tagger {
namespace {

namespace fs = std::filesystem;

class NnTagger : public testing::Test {
protected:
    void SetUp() override {
        test::load_runtime();
        dir_ = fs::path(testing::TempDir()) / ("tagger_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        // The model is copied because the table lookup searches its folder. In a private copy the
        // tests decide which tables exist. Overwriting copes with a folder left behind by an
        // earlier process with the same id.
        fs::copy_file(test::model_path("tagger.onnx"), dir_ / "tagger.onnx",
                      fs::copy_options::overwrite_existing);
    }
    void TearDown() override { fs::remove_all(dir_); }
    void write_table(const std::string& name) { std::ofstream(dir_ / name) << test::TAG_VOCABULARY; }
    std::string model() const { return (dir_ / "tagger.onnx").string(); }

    fs::path dir_;
};

TEST_F(NnTagger, TagsARedImageWithTheGeneralRowsBestFirst) {
    write_table("tags.csv");
    const Tagger tagger = Tagger::create(model(), std::nullopt);
    auto tags = tagger.inference(test::uniform(600, 400, 255, 0, 0));
    ASSERT_TRUE(tags.has_value()) << tags.error().describe();
    ASSERT_EQ(tags->entries.size(), 2u);  // the red rating rows are never reported
    EXPECT_EQ(tags->entries[0].name, "1girl");
    EXPECT_EQ(tags->entries[1].name, "solo");
    EXPECT_GT(tags->entries[0].score, tags->entries[1].score);
    // The same tagger is used again with another colour. The single zh text shows that blue_sky is
    // the one row reported this time.
    auto blue = tagger.inference(test::uniform(100, 100, 0, 0, 255));
    ASSERT_TRUE(blue.has_value());
    EXPECT_EQ(blue->text(std::nullopt, true), "蓝天");
}

TEST_F(NnTagger, TableNamedAfterTheModelWinsAndMissingPartsAreErrors) {
    // The order of steps matters here: the lookup is checked with no table, then both names are
    // written, and the one sharing the model's stem must win over tags.csv.
    EXPECT_EQ(Tagger::tag_table_path(model()), std::nullopt);
    auto no_table = Tagger::create(model(), std::nullopt).inference(test::gradient(8, 8));
    EXPECT_EQ(no_table.error().message(), "tagger model is not initialized");
    write_table("tags.csv");
    write_table("tagger.csv");
    EXPECT_EQ(Tagger::tag_table_path(model()), (dir_ / "tagger.csv").string());
    std::ofstream(dir_ / "broken.onnx") << "not a model";
    // The broken model gets a table of its own, so the failure can only come from loading the
    // model.
    std::ofstream(dir_ / "broken.csv") << test::TAG_VOCABULARY;
    auto broken = Tagger::create((dir_ / "broken.onnx").string(), 0.1f).inference(test::gradient(8, 8));
    EXPECT_EQ(broken.error().message(), "onnx 初始化失败");
}

}  // namespace
}  // namespace tesvani::nn::tagger
