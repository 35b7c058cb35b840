// Per model: the pre-processing of one photo next to the session run on the tensor it gives.
// The models are the generated test models (and the PP-OCR detector when it was installed), so
// the run times only stand for the real weights where those are present.
#include "nn/inference/architectures.h"
#include "nn/inference/engine/ort_inference.h"
#include "nn/inference/runtime.h"
#include "nn/siglip.h"
#include "nn/tagger.h"

#include <benchmark/benchmark.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace tesvani::nn;
using inference::architectures::ModelKind;
using inference::engine::ort_inference::InputTensor;
using inference::engine::ort_inference::ModelSource;
using inference::engine::ort_inference::OrtEngine;

// Taken from the path the compiler was given for this source file: two parents up from bench/ is
// the root. If that path is relative, the models are found only when the program starts in the
// matching directory.
const fs::path SOURCE_ROOT = fs::path(__FILE__).parent_path().parent_path();

// The same bytes on every run, so timings compare across runs. 7 and 251 share no factor, so the
// values cycle through all of 0 to 250: index 35 gives 245, index 36 gives 252 % 251 = 1.
RgbImage photo() {
    RgbImage image = RgbImage::black(1920, 1080);
    for (size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = uint8_t((i * 7) % 251);
    return image;
}

struct Model {
    const char* name;
    inference::models::ModelConfig config;
    fs::path file;
};

// Lists models whether or not their files exist; the registration below drops the missing ones.
std::vector<Model> models() {
    const fs::path dir = SOURCE_ROOT / "tests/fixtures/models";
    auto config = [](ModelKind kind) { return inference::architectures::load_model_config({kind, {}}); };
    inference::models::ModelConfig ocr_det{
        "ppocr-det",
        {{inference::pipeline::image_preprocess::ResizeRGBImage{640, 640},
          inference::pipeline::tensor::ToArray{},
          inference::pipeline::tensor::Normalization{{0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}, true}}},
        std::nullopt,
        640,
        640};
    return {
        {"image_feature", config(ModelKind::FeatureExtractNet), dir / "image_feature.onnx"},
        {"blur_detector", config(ModelKind::BlurDetectorNet), dir / "blur_detector.onnx"},
        {"yolov8n_face", config(ModelKind::Yolov8nFace), dir / "yolov8n_face.onnx"},
        {"arcface", config(ModelKind::ArcfaceMobilefacenet), dir / "arcface.onnx"},
        {"siglip_vision", siglip::Siglip::vision_config(), dir / "siglip_vision.onnx"},
        {"tagger", tagger::Tagger::model_config(), dir / "tagger.onnx"},
        {"ppocr_det_real", ocr_det, SOURCE_ROOT / "third_party/ocr-models/ch_PP-OCRv4_det_infer.onnx"},
    };
}

// The photo is built before the loop, so only the transform is timed.
void preprocess(benchmark::State& state, const Model& model) {
    const RgbImage image = photo();
    for (auto _ : state) {
        auto tensor = model.config.transforms.transform_image(image);
        benchmark::DoNotOptimize(tensor);
    }
}

// Loading the session and making the tensor happen once, outside the timed loop. If either fails,
// the benchmark is reported as skipped and returns before the missing value is used.
void run(benchmark::State& state, const Model& model) {
    auto session = OrtEngine::load(ModelSource::path(model.file.string()));
    if (!session) {
        state.SkipWithError(session.error().describe().c_str());
        return;
    }
    auto tensor = model.config.transforms.transform_image(photo());
    if (!tensor) {
        state.SkipWithError(tensor.error().describe().c_str());
        return;
    }
    // Only the first input name is given a tensor, so a model listed here has to run on that one
    // input.
    const std::vector<InputTensor> inputs{InputTensor::floats(session->input_names().front(), *tensor)};
    for (auto _ : state) {
        auto outputs = session->run(inputs, session->output_names());
        benchmark::DoNotOptimize(outputs);
    }
}

// Runs during static initialisation, so the benchmarks are registered before main runs them. It
// must stay below SOURCE_ROOT, which is initialised first because it is defined earlier in this
// file. Without the ONNX Runtime library nothing is registered.
const bool REGISTERED = [] {
    auto library = SOURCE_ROOT / "third_party/onnxruntime/lib/libonnxruntime.so.1";
    if (!inference::runtime::load(library.string())) return false;
    for (const auto& model : models()) {
        if (!fs::exists(model.file)) continue;
        // The model is copied into the registered benchmark, which runs long after the vector from
        // models() is gone.
        benchmark::RegisterBenchmark((std::string(model.name) + "/preprocess").c_str(), preprocess, model)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string(model.name) + "/session_run").c_str(), run, model)
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace
