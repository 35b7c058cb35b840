/*
 * Checks that a Siglip turns texts into token ids and embeddings and an image into one embedding.
 * The fixture loads the runtime and writes a small tokenizer file before each test, and its helper
 * builds a text-only instance from that file. Creation hands back an object even when a part is
 * absent or cannot be loaded, so such failures surface as error results of the later calls.
 */
#include "nn/siglip.h"

#include "nn/model_fixtures.h"
#include "nn/siglip/tokenizer_fixtures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tesvani::nn::siglip {
namespace {

namespace fs = std::filesystem;

class NnSiglip : public testing::Test {
protected:
    void SetUp() override {
        test::load_runtime();
        // The process id keeps test processes that run side by side from overwriting or deleting
        // each other's file.
        tokenizer_ = fs::path(testing::TempDir()) / ("tokenizer_" + std::to_string(::getpid()) + ".json");
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before a test opens it.
        std::ofstream(tokenizer_) << test::UNIGRAM_TOKENIZER;
    }
    void TearDown() override { fs::remove(tokenizer_); }

    Siglip text_only() const {
        return Siglip::create(test::model_path("siglip_text.onnx"), tokenizer_.string(), std::nullopt);
    }

    fs::path tokenizer_;
};

TEST_F(NnSiglip, TokenIdsArePaddedTo64WithOneAfterTheText) {
    const Siglip siglip = text_only();
    auto ids = siglip.token_ids({"a cat", std::string(200, 'a') + " cat"});
    ASSERT_TRUE(ids.has_value()) << ids.error().describe();
    // The ids of both texts lie in one flat vector, 2 x 64 = 128, so the second text starts at
    // index 64.
    ASSERT_EQ(ids->size(), 128u);
    EXPECT_EQ(std::vector<int64_t>(ids->begin(), ids->begin() + 4), (std::vector<int64_t>{4, 5, 1, 0}));
    // Three ids come first (4, 5 and the closing 1), so indexes 3 to 63 must hold 61 zeros.
    EXPECT_EQ(std::count(ids->begin() + 3, ids->begin() + 64, 0), 61);
    // 200 unknown-scored "a" characters cut at 64 tokens: no padding, so no 1.
    EXPECT_EQ(std::count(ids->begin() + 64, ids->end(), 1), 0);
    EXPECT_EQ(std::count(ids->begin() + 64, ids->end(), 0), 0);
}

TEST_F(NnSiglip, TextEmbeddingRowsFollowTheInputOrder) {
    const Siglip siglip = text_only();
    auto embedding = siglip.text_embedding({"a cat", "the dog", "cats"});
    ASSERT_TRUE(embedding.has_value()) << embedding.error().describe();
    ASSERT_EQ(embedding->shape, (std::vector<int64_t>{3, 768}));
    // The test model's column 0 is the position-weighted id sum / 1000.
    const float expected[3] = {(4 * 1 + 5 * 2 + 1 * 3) * 0.001f, (10 * 1 + 8 * 2 + 1 * 3) * 0.001f,
                               (5 * 1 + 9 * 2 + 1 * 3) * 0.001f};
    // The expected values are 0.017, 0.029 and 0.026. They differ by far more than the tolerance,
    // so swapped rows would fail. Each row is 768 wide, which puts its column 0 at row * 768.
    for (size_t row = 0; row < 3; ++row) EXPECT_NEAR(embedding->data[row * 768], expected[row], 1e-5);
}

TEST_F(NnSiglip, ImageEmbeddingIsOneRowAndRepeatable) {
    const Siglip siglip = Siglip::create(std::nullopt, std::nullopt, test::model_path("siglip_vision.onnx"));
    const RgbImage tall = test::gradient(100, 400);
    auto first = siglip.image_embedding(tall);
    ASSERT_TRUE(first.has_value()) << first.error().describe();
    EXPECT_EQ(first->shape, (std::vector<int64_t>{1, 768}));
    EXPECT_EQ(*first, *siglip.image_embedding(tall));
    EXPECT_EQ(siglip.text_embedding({"a"}).error().message(), "text_embedding is not initialized");
}

TEST_F(NnSiglip, MissingPartsFailEveryCall) {
    struct Case {
        const char* name;
        Siglip siglip;
        const char* text_error;
        const char* image_error;
    };
    // A vision model path that cannot be loaded gives the initialization failure, while one that
    // was not given gives "not initialized". The text side answers "not initialized" in all three
    // cases, whichever of its two parts is at fault.
    const Case cases[] = {
        {"text model without tokenizer", Siglip::create(test::model_path("siglip_text.onnx"), std::nullopt, std::nullopt),
         "text_embedding is not initialized", "image_embedding is not initialized"},
        {"tokenizer path missing", Siglip::create(test::model_path("siglip_text.onnx"), "/nonexistent.json", std::nullopt),
         "text_embedding is not initialized", "image_embedding is not initialized"},
        {"text model missing", Siglip::create("/nonexistent.onnx", tokenizer_.string(), "/nonexistent.onnx"),
         "text_embedding is not initialized", "onnx 初始化失败"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.siglip.text_embedding({"a cat"}).error().message(), c.text_error);
        EXPECT_EQ(c.siglip.image_embedding(test::gradient(4, 4)).error().message(), c.image_error);
    }
}

}  // namespace
}  // namespace tesvani::nn::siglip
