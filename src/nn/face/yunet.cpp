/*
 * Runs a face model on one image or on a batch and returns the faces in the pixels of each image.
 * Creation either stores a loaded session or leaves it out, and both inference calls test for it
 * before anything else. Images pass through the same transforms, run() executes the session and
 * checks its outputs, and the nms code turns those into detections. The batch path joins the
 * tensors for a single run and cuts the outputs apart again, because each image has its own size
 * to map back to.
 */
#include "nn/face/yunet.h"

#include "nn/builtin_models.h"
#include "utils/log.h"

#include <fmt/core.h>

namespace tesvani::nn::face::yunet {

namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::nn::face::yunet";

using inference::FloatArray;
using inference::engine::ort_inference::ModelSource;
using inference::engine::ort_inference::OrtEngine;
using inference::engine::ort_inference::Session;
using tesvani::utils::Error;
using tesvani::utils::Result;

//! Batch entry `index` of an output, with its batch axis kept at 1.
FloatArray slice(const FloatArray& array, int64_t index) {
    // For a shape of 3 x 100 x 4 and index 2, one entry is 400 floats and the copy covers 800 to
    // 1199. The index must be below the batch size and the data must fill the shape; run() has
    // checked both.
    FloatArray out;
    out.shape = array.shape;
    out.shape[0] = 1;
    const size_t item = FloatArray::element_count(out.shape);
    out.data.assign(array.data.begin() + index * int64_t(item),
                    array.data.begin() + (index + 1) * int64_t(item));
    return out;
}

Result<FloatArray> preprocess(const inference::pipeline::TransformationPipeline& transforms,
                              const RgbImage& image) {
    auto tensor = transforms.transform_image(image);
    if (!tensor) {
        return Error(fmt::format("Failed to preprocess image: {}", tensor.error().describe()));
    }
    // Both callers read axes 2 and 3 as the canvas height and width, so fewer axes must not get
    // through.
    if (tensor->ndim() != 4) return Error("Failed to preprocess image: tensor is not 4-dimensional");
    return tensor;
}

}  // namespace

YuNet YuNet::create(uint32_t size) {
    auto source = builtin_models::source(builtin_models::BuiltinModel::YuNet);
    if (!source) {
        // A missing built-in model is only logged here; the failure reaches the caller at the
        // first inference.
        tesvani::utils::log::warn(LOG_TARGET, "{}", source.error().describe());
        return create(size, std::nullopt);
    }
    return create(size, *source);
}

YuNet YuNet::create(uint32_t size, const std::optional<ModelSource>& model) {
    // No model is a valid choice and is not logged, unlike a model that fails to load.
    if (!model) return YuNet(size, std::nullopt);
    auto session = OrtEngine::load(*model);
    if (!session) {
        tesvani::utils::log::warn(LOG_TARGET, "yunet model not loaded: {}", session.error().describe());
        return YuNet(size, std::nullopt);
    }
    return YuNet(size, std::move(*session));
}

// Static because the constructor calls it while the members are still being initialised.
inference::pipeline::TransformationPipeline YuNet::pipeline(uint32_t size) {
    return {{inference::pipeline::image_preprocess::ResizeImageAdaptive{1.0f, size, size, 255, false},
             inference::pipeline::tensor::ToArray{},
             inference::pipeline::tensor::Normalization{{0, 0, 0}, {1, 1, 1}, false},
             inference::pipeline::tensor::ToTensor{}}};
}

YuNet::YuNet(uint32_t size, std::optional<Session> session)
    : transforms_(pipeline(size)), session_(std::move(session)), nms_{0.7f, 0.4f} {}

Result<std::vector<FloatArray>> YuNet::run(const FloatArray& input) const {
    // The session is dereferenced without a test, so callers must have checked it.
    if (session_->input_names().empty()) return Error("yunet model declares no input");
    auto outputs = session_->run(
        {inference::engine::ort_inference::InputTensor::floats(session_->input_names().front(), input)},
        session_->output_names());
    if (!outputs) return std::move(outputs).error();
    std::vector<FloatArray> floats;
    for (auto& output : *outputs) {
        // Outputs without a value are skipped, and the rest keep the order of the model's output
        // names.
        if (output) floats.push_back(std::move(*output));
    }
    if (floats.size() < 4) {
        return Error(fmt::format("yunet model gave {} float outputs, expected 4", floats.size()));
    }
    // Outputs beyond the fourth are ignored.
    floats.resize(4);
    const int64_t batch = input.shape[0];
    for (const auto& output : floats) {
        // slice() cuts by batch index, so an output with another batch size would be read at the
        // wrong place or past its end.
        if (output.shape.empty() || output.shape[0] != batch) {
            return Error(fmt::format("yunet output batch differs from its input batch {}", batch));
        }
        if (output.data.size() != FloatArray::element_count(output.shape)) {
            return Error("yunet output holds fewer values than its shape");
        }
    }
    return floats;
}

Result<std::vector<nms::Detection>> YuNet::inference(const RgbImage& image) const {
    // The session is tested before the image, so without a model even an empty image gives the
    // model error.
    if (!session_) return Error(YUNET_NOT_INITIALISED);
    if (image.empty()) return Error("图片宽高不能为0");
    auto tensor = preprocess(transforms_, image);
    if (!tensor) return std::move(tensor).error();
    const float input_height = float(tensor->shape[2]);
    const float input_width = float(tensor->shape[3]);
    auto outputs = run(*tensor);
    if (!outputs) return std::move(outputs).error();
    const auto& o = *outputs;
    // The outputs are matched by position: class scores, boxes, object scores, points.
    auto results = nms_.call(o[0], o[1], o[2], o[3]);
    if (!results) return std::move(results).error();
    return nms::process_nms_outputs(*results, float(image.height), float(image.width), input_height,
                                    input_width);
}

Result<std::vector<std::optional<std::vector<nms::Detection>>>> YuNet::batch_inference(
    const std::vector<RgbImage>& images) const {
    using Entries = std::vector<std::optional<std::vector<nms::Detection>>>;
    if (!session_) return Error(YUNET_NOT_INITIALISED);
    // Entry n of the batch belongs to image selected[n]. With the second of three images empty,
    // `selected` is {0, 2}, and batch entry 1 is written to entries[2].
    std::vector<size_t> selected;
    for (size_t i = 0; i < images.size(); ++i) {
        if (!images[i].empty()) selected.push_back(i);
    }
    // Beyond this point at least one tensor is joined, so the shape axes read below exist.
    if (selected.empty()) return Entries{};

    FloatArray batch;
    for (size_t i : selected) {
        auto tensor = preprocess(transforms_, images[i]);
        if (!tensor) return std::move(tensor).error();
        // The first tensor sets the shape for the batch; its batch axis becomes the number of
        // selected images, which counts on one image per tensor.
        if (batch.shape.empty()) {
            batch.shape = tensor->shape;
            batch.shape[0] = int64_t(selected.size());
            batch.data.reserve(tensor->data.size() * selected.size());
        } else if (!std::equal(batch.shape.begin() + 1, batch.shape.end(), tensor->shape.begin() + 1)) {
            return Error("Failed to preprocess image: tensors of the batch differ in shape");
        }
        batch.data.insert(batch.data.end(), tensor->data.begin(), tensor->data.end());
    }
    const float input_height = float(batch.shape[2]);
    const float input_width = float(batch.shape[3]);
    auto outputs = run(batch);
    if (!outputs) return std::move(outputs).error();

    // Entries start absent and stay so for skipped images and for images without a face.
    Entries entries(images.size());
    for (size_t n = 0; n < selected.size(); ++n) {
        std::vector<FloatArray> own;
        for (const auto& output : *outputs) own.push_back(slice(output, int64_t(n)));
        // Each call sees a batch of one, so the result holds one image and can be mapped with that
        // image's size.
        auto results = nms_.call(own[0], own[1], own[2], own[3]);
        if (!results) return std::move(results).error();
        const RgbImage& image = images[selected[n]];
        auto detections = nms::process_nms_outputs(*results, float(image.height),
                                                   float(image.width), input_height, input_width);
        if (!detections) return std::move(detections).error();
        if (!detections->empty()) entries[selected[n]] = std::move(*detections);
    }
    return entries;
}

}  // namespace tesvani::nn::face::yunet
