/*
 * Checks that fusing convolutions with the steps that follow them leaves a model's results the
 * same up to rounding. The first test rewrites two text models, compares the number of fusions
 * with known counts, then runs the original and the rewritten bytes on the same input and bounds
 * the largest difference. The second covers a model with nothing to fuse and bytes that are not a
 * whole model.
 */
#include "nn/inference/graph_rewrite.h"

#include "nn/inference/engine/ort_inference.h"
#include "nn/model_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>

namespace tesvani::nn::inference::graph_rewrite {
namespace {

namespace ort = engine::ort_inference;

std::vector<uint8_t> read_bytes(const std::string& path) {
    // A file that cannot be opened yields an empty vector, not an error, so the failure appears
    // later in the caller.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The first output of the model for the input, on one thread with the full graph rewrite.
std::vector<float> run(std::span<const uint8_t> model, const FloatArray& input) {
    ort::SessionSettings settings{ort::GraphOptimisation::All};
    // One thread keeps scheduling from adding differences of its own to the comparison.
    settings.threads = 1;
    auto session = ort::new_session_by_buff(model, settings);
    EXPECT_TRUE(session.has_value()) << session.error().describe();
    if (!session) return {};
    auto outputs = session->run({ort::InputTensor::floats(session->input_names().front(), input)},
                                {session->output_names().front()});
    EXPECT_TRUE(outputs.has_value()) << outputs.error().describe();
    if (!outputs || !outputs->front()) return {};
    return outputs->front()->data;
}

TEST(NnGraphRewrite, TextModelsFuseAndComputeTheSame) {
    test::load_runtime();
    struct Case {
        const char* model;
        std::vector<int64_t> shape;
        size_t affine;
        size_t hard_swish;
        size_t normalised;
    };
    const Case cases[] = {
        {"ch_PP-OCRv4_det_infer.onnx", {1, 3, 96, 128}, 28, 24, 24},
        {"ch_PP-OCRv4_rec_infer.onnx", {1, 3, 48, 320}, 28, 28, 28},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        const auto model = read_bytes(std::string(TESVANI_TEST_OCR_MODELS) + "/" + c.model);
        auto rewritten = fuse_for_cpu(model);
        ASSERT_TRUE(rewritten.has_value()) << rewritten.error().describe();
        EXPECT_EQ(rewritten->affine, c.affine);
        EXPECT_EQ(rewritten->hard_swish, c.hard_swish);
        EXPECT_EQ(rewritten->normalised, c.normalised);

        FloatArray input;
        input.shape = c.shape;
        input.data.resize(FloatArray::element_count(c.shape));
        for (size_t i = 0; i < input.data.size(); ++i) {
            // Since 7919 % 255 = 14, the values step 0, 14, 28 and so on modulo 255 and pass
            // through all 255 levels before repeating, staying between 0 and 254/255.
            input.data[i] = float((i * 7919) % 255) / 255.0f;
        }
        const auto before = run(model, input);
        const auto after = run(rewritten->model, input);
        ASSERT_EQ(after.size(), before.size());
        // Two failed runs would both return empty vectors and pass the size check, so emptiness
        // needs its own.
        ASSERT_FALSE(before.empty());
        // Probabilities: only the fused kernels' rounding differs.
        double worst = 0.0;
        for (size_t i = 0; i < before.size(); ++i) {
            worst = std::max(worst, double(std::abs(after[i] - before[i])));
        }
        EXPECT_LT(worst, 1e-4);
    }
}

TEST(NnGraphRewrite, OtherModelsAndOtherBytes) {
    // No convolution with a scale-and-shift or hard swish: the bytes come back as they were.
    const auto plain = read_bytes(test::model_path("add_one.onnx"));
    auto same = fuse_for_cpu(plain);
    ASSERT_TRUE(same.has_value()) << same.error().describe();
    EXPECT_EQ(same->model, plain);
    EXPECT_EQ(same->affine + same->hard_swish + same->normalised, 0u);

    // Each byte has its continuation bit set, so the first protobuf varint never ends.
    const std::vector<uint8_t> junk = {0xff, 0xff, 0xff};
    EXPECT_FALSE(fuse_for_cpu(junk).has_value());
    const std::vector<uint8_t> truncated(plain.begin(), plain.begin() + std::ptrdiff_t(plain.size() / 2));
    EXPECT_FALSE(fuse_for_cpu(truncated).has_value());
}

}  // namespace
}  // namespace tesvani::nn::inference::graph_rewrite
