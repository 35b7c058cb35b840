// Face work, each next to an anchor measured in the same run:
// - <model>/preprocess against that model's session run on the tensor it gives (ratio printed);
// - faces/photo: face_detect_with_image on a 12-megapixel JPEG with several faces; its own work
//   (time less the three models' session runs on the same inputs) against decoding the file.
// - light_detector/photos: the light detector with its landmarks (whole road of face_detect_with_image)
//   on the real test photos: faces found of those drawn by hand, false faces on the photos without
//   one, and the time per photo against decoding the same photos.
// Models: compiled-in weights where the build had them, else the generated test models (whose
// session times stand for nothing). With TESVANI_BENCH_FACE_PHOTOS=DIR it first writes
// <file name>.faces.json beside each photo of DIR: the faces in order with their box, aligned
// size and embedding.
#include "image_ops/fmt/to_buff.h"
#include "image_ops/init.h"
#include "image_ops/open.h"
#include "image_ops/resize.h"
#include "nn/builtin_models.h"
#include "nn/face.h"
#include "nn/face/landmark.h"
#include "nn/face/rfb.h"
#include "nn/face/yolov8n_face_with_landmarks.h"
#include "nn/inference/architectures.h"
#include "nn/inference/runtime.h"
#include "utils/env.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace {

namespace fs = std::filesystem;
using namespace tesvani;
using nn::RgbImage;
using nn::builtin_models::BuiltinModel;
using nn::inference::FloatArray;
using nn::inference::architectures::ModelKind;
using nn::inference::engine::ort_inference::InputTensor;
using nn::inference::engine::ort_inference::ModelSource;
using nn::inference::engine::ort_inference::OrtEngine;
using nn::inference::engine::ort_inference::Session;
using Clock = std::chrono::steady_clock;

const fs::path SOURCE_ROOT = TESVANI_SOURCE_DIR;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

//! The compiled-in model, else the test model of that name.
ModelSource bench_source(BuiltinModel model) {
    if (auto bytes = nn::builtin_models::embedded(model)) return ModelSource::bytes(*bytes);
    return ModelSource::path(
        (SOURCE_ROOT / "tests/fixtures/models" / nn::builtin_models::file_name(model)).string());
}

const char* origin(BuiltinModel model) {
    return nn::builtin_models::embedded(model) ? "compiled-in" : "test model";
}

nn::face::FaceModels face_models() {
    return {bench_source(BuiltinModel::Yolov8nFace), bench_source(BuiltinModel::ArcFace),
            bench_source(BuiltinModel::YuNet)};
}

//! Pseudo-random texture, so a JPEG of it has the size of a real photo.
void texture(image_ops::Image& image) {
    uint32_t state = 12345;
    for (auto& byte : image.data) {
        state = state * 1664525u + 1013904223u;
        byte = uint8_t(96 + (state >> 26));
    }
}

// The 4000 x 3000 JPEG of faces/photo: textured grey with squares the test detector takes for
// faces (three sure, three half-sure that its verifier confirms), each filling one 32-pixel cell
// of the detector's letterboxed input, and the astronaut photo when installed.
const fs::path& photo_path() {
    static const fs::path path = [] {
        const fs::path out = fs::temp_directory_path() / "tesvani-bench-faces.jpg";
        image_ops::Image image{4000, 3000, image_ops::PixelLayout::Rgb8,
                               std::vector<uint8_t>(size_t(4000) * 3000 * 3)};
        texture(image);
        // Reduced to 640 x 480 (scale 0.16) under 80 rows of letterbox: cells are 200 photo
        // pixels, rows starting at 100.
        const uint8_t colours[2][3] = {{80, 0, 0}, {64, 0, 0}};
        for (int n = 0; n < 6; ++n) {
            const uint32_t x0 = 400 + 1200 * uint32_t(n % 3), y0 = 500 + 1200 * uint32_t(n / 3);
            for (uint32_t y = y0; y < y0 + 200; ++y) {
                for (uint32_t x = x0; x < x0 + 200; ++x) {
                    std::copy_n(colours[n % 2], 3, image.data.begin() + (size_t(y) * 4000 + x) * 3);
                }
            }
        }
        if (auto astronaut = image_ops::image_open(SOURCE_ROOT / "third_party/test-photos/astronaut.png")) {
            const auto rgb = image_ops::to_rgb8(*astronaut);
            for (uint32_t y = 0; y < rgb.height; ++y) {
                std::copy_n(rgb.data.begin() + size_t(y) * rgb.width * 3, rgb.width * 3,
                            image.data.begin() + (size_t(y + 2400) * 4000 + 3300) * 3);
            }
        }
        auto jpeg = image_ops::fmt::to_buff(uint8_t(image_ops::fmt::EncodeFormat::Jpeg), image, 90);
        if (!jpeg) std::abort();
        std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(jpeg->data()),
                                                    std::streamsize(jpeg->size()));
        return out;
    }();
    return path;
}

struct Model {
    std::string name;
    BuiltinModel builtin;
    nn::inference::pipeline::TransformationPipeline transforms;
    RgbImage input;
};

//! The aligned astronaut when installed, else a gradient: what the embedder and verifier see.
RgbImage face_image() {
    auto astronaut = image_ops::image_open(SOURCE_ROOT / "third_party/test-photos/astronaut.png");
    RgbImage out = RgbImage::black(112, 112);
    if (!astronaut) {
        for (size_t i = 0; i < out.pixels.size(); ++i) out.pixels[i] = uint8_t(i * 7 % 251);
        return out;
    }
    const RgbImage rgb = nn::face::utils::to_rgb(*astronaut);
    const std::vector<float> row = {172, 75,  278, 185, 0.9f, 0, 204, 100.5f, 1, 246, 103,
                                    1,   223, 127.5f, 1, 204, 141, 1,   244,  142, 1};
    return nn::face::landmark::align_face_image(rgb, row);
}

std::vector<Model> models() {
    auto config = [](ModelKind kind) {
        return nn::inference::architectures::load_model_config({kind, {}}).transforms;
    };
    RgbImage reduced = RgbImage::black(640, 480);
    for (size_t i = 0; i < reduced.pixels.size(); ++i) reduced.pixels[i] = uint8_t(i * 13 % 253);
    const RgbImage face = face_image();
    return {{"yolov8n_face", BuiltinModel::Yolov8nFace, config(ModelKind::Yolov8nFace), reduced},
            {"arcface", BuiltinModel::ArcFace, config(ModelKind::ArcfaceMobilefacenet), face},
            {"yunet", BuiltinModel::YuNet, nn::face::yunet::YuNet::pipeline(128), face}};
}

void preprocess(benchmark::State& state, const Model& model) {
    auto session = OrtEngine::load(bench_source(model.builtin));
    auto tensor = model.transforms.transform_image(model.input);
    if (!session || !tensor) {
        state.SkipWithError("model or tensor missing");
        return;
    }
    double own = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto t = model.transforms.transform_image(model.input);
        benchmark::DoNotOptimize(t);
        own += seconds_since(start);
    }
    // The anchor: the session run on that tensor, as many times (at least 5).
    const std::vector<InputTensor> inputs{InputTensor::floats(session->input_names().front(), *tensor)};
    const int64_t runs = std::max<int64_t>(5, std::min<int64_t>(state.iterations(), 50));
    const auto start = Clock::now();
    for (int64_t i = 0; i < runs; ++i) {
        auto outputs = session->run(inputs, session->output_names());
        benchmark::DoNotOptimize(outputs);
    }
    const double run = seconds_since(start) / double(runs);
    const double pre = own / double(state.iterations());
    state.counters["preprocess_ms"] = pre * 1e3;
    state.counters["session_run_ms"] = run * 1e3;
    state.counters["ratio"] = pre / run;
    state.SetLabel(origin(model.builtin));
}

void session_run(benchmark::State& state, const Model& model) {
    auto session = OrtEngine::load(bench_source(model.builtin));
    auto tensor = model.transforms.transform_image(model.input);
    if (!session || !tensor) {
        state.SkipWithError("model or tensor missing");
        return;
    }
    const std::vector<InputTensor> inputs{InputTensor::floats(session->input_names().front(), *tensor)};
    for (auto _ : state) {
        auto outputs = session->run(inputs, session->output_names());
        benchmark::DoNotOptimize(outputs);
    }
    state.SetLabel(origin(model.builtin));
}

//! Seconds of one session run on a batch of tensors from `images`.
double timed_run(const Session& session, const nn::inference::pipeline::TransformationPipeline& transforms,
                 const std::vector<RgbImage>& images) {
    if (images.empty()) return 0;
    FloatArray batch;
    for (const auto& image : images) {
        auto tensor = transforms.transform_image(image);
        if (!tensor) return 0;
        if (batch.shape.empty()) batch.shape = tensor->shape;
        batch.data.insert(batch.data.end(), tensor->data.begin(), tensor->data.end());
    }
    batch.shape[0] = int64_t(images.size());
    const std::vector<InputTensor> inputs{InputTensor::floats(session.input_names().front(), batch)};
    const auto start = Clock::now();
    auto outputs = session.run(inputs, session.output_names());
    benchmark::DoNotOptimize(outputs);
    return seconds_since(start);
}

//! The session runs face_detect_with_image makes for the photo, on the same inputs: detector on
//! the reduced copy, verifier on the half-sure faces' square crops, embedder on every aligned face.
double session_seconds(const image_ops::Image& photo) {
    auto detector = OrtEngine::load(bench_source(BuiltinModel::Yolov8nFace));
    auto embedder = OrtEngine::load(bench_source(BuiltinModel::ArcFace));
    auto verifier = OrtEngine::load(bench_source(BuiltinModel::YuNet));
    if (!detector || !embedder || !verifier) return 0;
    auto reduced = image_ops::resize_image_opts(photo, 640, 640, image_ops::ResizeMode::Fit, 0, true);
    const RgbImage small = nn::face::utils::to_rgb(*reduced);
    const auto det_pipeline = nn::inference::architectures::load_model_config({ModelKind::Yolov8nFace, {}}).transforms;
    auto tensor = det_pipeline.transform_image(small);
    const std::vector<InputTensor> inputs{InputTensor::floats(detector->input_names().front(), *tensor)};
    auto start = Clock::now();
    auto outputs = detector->run(inputs, detector->output_names());
    double total = seconds_since(start);
    std::vector<FloatArray> arrays;
    for (auto& o : *outputs) arrays.push_back(std::move(*o));
    arrays.push_back(arrays.front());
    const auto [vs, hs, vp, hp] =
        nn::face::yolov8n_face_with_landmarks::letterbox_arguments(float(photo.width), float(photo.height));
    auto rows = nn::face::yolov8n_face_with_landmarks::post_process(arrays, vs, hs, vp, hp, 0.2f);
    if (!rows || !*rows) return total;
    const RgbImage src = nn::face::utils::to_rgb(photo);
    std::vector<RgbImage> pending, aligned;
    for (const auto& row : **rows) {
        if (row[0] >= row[2] || row[1] >= row[3]) continue;
        if (row[4] < nn::face::FaceExtract::VERIFY_THRESHOLD) {
            pending.push_back(nn::face::utils::square_crop(src, row[0], row[1], row[2], row[3]));
        }
        aligned.push_back(nn::face::landmark::align_face_image(src, row));
    }
    total += timed_run(*verifier, nn::face::yunet::YuNet::pipeline(128), pending);
    total += timed_run(*embedder,
                       nn::inference::architectures::load_model_config({ModelKind::ArcfaceMobilefacenet, {}}).transforms,
                       aligned);
    return total;
}

void faces_photo(benchmark::State& state) {
    const auto extract = nn::face::FaceExtract::create(face_models());
    auto photo = image_ops::image_open(photo_path());
    if (!photo) {
        state.SkipWithError(photo.error().describe().c_str());
        return;
    }
    size_t faces = 0;
    double detect = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto result = extract.face_detect_with_image(*photo);
        detect += seconds_since(start);
        if (!result) {
            state.SkipWithError(result.error().describe().c_str());
            return;
        }
        faces = result->first.size();
    }
    detect /= double(state.iterations());
    // Anchors in the same run: the session runs on the same inputs, and decoding the file.
    double sessions = 0;
    for (int i = 0; i < 3; ++i) sessions += session_seconds(*photo);
    sessions /= 3;
    const auto start = Clock::now();
    for (int i = 0; i < 3; ++i) benchmark::DoNotOptimize(image_ops::image_open(photo_path()));
    const double decode = seconds_since(start) / 3;
    state.counters["faces"] = double(faces);
    state.counters["detect_ms"] = detect * 1e3;
    state.counters["sessions_ms"] = sessions * 1e3;
    state.counters["decode_ms"] = decode * 1e3;
    state.counters["own_vs_decode"] = (detect - sessions) / decode;
}

// The hand-drawn faces of the photos with one, and the photos without a face.
struct HandFace {
    const char* photo;
    nn::face::rfb::Box box;
};
constexpr HandFace HAND_FACES[] = {
    {"astronaut.png", {172, 75, 278, 185}}, {"camera.png", {205, 125, 265, 195}}, {"messi5.jpg", {215, 88, 257, 132}}};
constexpr const char* FACELESS[] = {"coffee.png", "coins.png", "chelsea.png"};

void light_detector_photos(benchmark::State& state) {
    using nn::face::rfb::Box;
    const auto detector = nn::builtin_models::embedded(BuiltinModel::LightFaceDetector);
    const auto landmarks = nn::builtin_models::embedded(BuiltinModel::FaceLandmarks);
    if (!detector || !landmarks) {
        state.SkipWithError("the light detector is not compiled in");
        return;
    }
    nn::face::FaceModels models{std::nullopt, bench_source(BuiltinModel::ArcFace), std::nullopt,
                                ModelSource::bytes(*detector), ModelSource::bytes(*landmarks)};
    const auto extract = nn::face::FaceExtract::create(models);
    std::vector<fs::path> paths;
    for (const auto& hand : HAND_FACES) paths.push_back(SOURCE_ROOT / "third_party/test-photos" / hand.photo);
    for (const char* name : FACELESS) paths.push_back(SOURCE_ROOT / "third_party/test-photos" / name);
    std::vector<image_ops::Image> photos;
    for (const auto& path : paths) {
        auto photo = image_ops::image_open(path);
        if (!photo) {
            state.SkipWithError(photo.error().describe().c_str());
            return;
        }
        photos.push_back(std::move(*photo));
    }
    size_t found = 0, false_faces = 0;
    double detect = 0;
    for (auto _ : state) {
        found = 0, false_faces = 0;
        const auto start = Clock::now();
        for (size_t i = 0; i < photos.size(); ++i) {
            auto result = extract.face_detect_with_image(photos[i]);
            if (!result) {
                state.SkipWithError(result.error().describe().c_str());
                return;
            }
            if (i >= std::size(HAND_FACES)) {
                false_faces += result->first.size();
                continue;
            }
            const bool hit = std::any_of(result->first.begin(), result->first.end(), [&](const auto& face) {
                const auto& b = face.bbox;
                return nn::face::rfb::iou(HAND_FACES[i].box, Box{b.x1, b.y1, b.x2, b.y2, 0}) >= 0.5f;
            });
            found += hit ? 1 : 0;
        }
        detect += seconds_since(start);
    }
    detect /= double(state.iterations()) * double(photos.size());
    // The anchor in the same run: decoding the same files, at its best of three.
    double decode = 1e9;
    for (int round = 0; round < 3; ++round) {
        const auto start = Clock::now();
        for (const auto& path : paths) benchmark::DoNotOptimize(image_ops::image_open(path));
        decode = std::min(decode, seconds_since(start) / double(paths.size()));
    }
    state.counters["faces_found"] = double(found);
    state.counters["faces_drawn"] = double(std::size(HAND_FACES));
    state.counters["false_faces"] = double(false_faces);
    state.counters["detect_ms_per_photo"] = detect * 1e3;
    state.counters["decode_ms_per_photo"] = decode * 1e3;
    state.counters["detect_vs_decode"] = detect / decode;
}

//! Writes <file name>.faces.json beside each photo of the folder.
void write_face_files(const fs::path& dir) {
    const auto extract = nn::face::FaceExtract::create(face_models());
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (!entry.is_regular_file() || entry.path().string().ends_with(".faces.json")) continue;
        auto photo = image_ops::image_open(entry.path());
        if (!photo) continue;
        auto result = extract.face_detect_with_image(*photo);
        if (!result) {
            std::cerr << entry.path() << ": " << result.error().describe() << "\n";
            continue;
        }
        nlohmann::ordered_json faces = nlohmann::ordered_json::array();
        for (const auto& face : result->first) {
            nlohmann::ordered_json item;
            item["bbox"] = nn::face::utils::to_json(face.bbox);
            item["aligned"] = {face.aligned.width, face.aligned.height};
            item["embedding"] = face.embedding ? nlohmann::ordered_json(*face.embedding) : nullptr;
            faces.push_back(std::move(item));
        }
        std::ofstream(entry.path().string() + ".faces.json") << faces.dump() << "\n";
    }
}

const bool REGISTERED = [] {
    if (!image_ops::init()) std::abort();
    if (!nn::inference::runtime::load((SOURCE_ROOT / "third_party/onnxruntime/lib/libonnxruntime.so.1").string())) {
        return false;
    }
    if (auto dir = utils::env::get("TESVANI_BENCH_FACE_PHOTOS")) write_face_files(*dir);
    for (const auto& model : models()) {
        benchmark::RegisterBenchmark((model.name + "/preprocess").c_str(), preprocess, model)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((model.name + "/session_run").c_str(), session_run, model)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("faces/photo", faces_photo)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("light_detector/photos", light_detector_photos)->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace
