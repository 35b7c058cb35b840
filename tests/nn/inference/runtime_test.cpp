/*
 * Exercises the process-wide ONNX Runtime loader, first with a path that cannot exist and then
 * with the library the build supplies. The loaded library is state shared by both tests, so the
 * failing load has to run first. The second test then drives a small model through the Ort C++ API
 * to show that the loaded library is usable.
 */
#include "nn/inference/runtime.h"

#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include <array>

namespace tesvani::nn::inference {
namespace {

TEST(NnInferenceRuntime, MissingLibraryIsAnErrorValue) {
    // Must run before a successful load: the first loaded library wins for the process.
    if (!runtime::version().empty()) GTEST_SKIP() << "another test of this process loaded it";
    auto missing = runtime::load("/nonexistent/libonnxruntime.so");
    ASSERT_TRUE(missing.has_error());
    EXPECT_NE(missing.error().message().find("/nonexistent/libonnxruntime.so"), std::string::npos);
}

TEST(NnInferenceRuntime, LoadsLibraryAndRunsModel) {
    auto api = runtime::load(TESVANI_TEST_ORT_LIBRARY);
    // Stops the test here on failure, because the Ort objects below need the loaded API.
    ASSERT_TRUE(api.has_value()) << api.error().describe();
    EXPECT_FALSE(runtime::version().empty());

    Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "test");
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    Ort::Session session(env, TESVANI_TEST_FIXTURES "/models/add_one.onnx", options);

    std::array<float, 8> input{0, 1, 2, 3, 4, 5, 6, 7};
    std::array<int64_t, 2> shape{2, 4};
    auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    // The tensor borrows the memory of `input` rather than copying it, so `input` must stay alive
    // and in place until the run is over.
    Ort::Value tensor = Ort::Value::CreateTensor<float>(memory, input.data(), input.size(),
                                                        shape.data(), shape.size());
    const char* input_names[] = {"x"};
    const char* output_names[] = {"y"};
    auto outputs = session.Run(Ort::RunOptions{nullptr}, input_names, &tensor, 1, output_names, 1);
    ASSERT_EQ(outputs.size(), 1u);
    const float* y = outputs[0].GetTensorData<float>();
    for (size_t i = 0; i < input.size(); ++i) EXPECT_FLOAT_EQ(y[i], input[i] + 1.0f);
}

}  // namespace
}  // namespace tesvani::nn::inference
