/*
 * Maps each model kind to the preprocessing, optional feature layer and input size its engine
 * needs. The four feature kinds share one 224 x 224 ImageNet pipeline and differ in name and
 * layer, while the face and blur kinds spell out their own steps. Each call builds a new
 * configuration, so callers can change theirs freely.
 */
#include "nn/inference/architectures.h"

namespace tesvani::nn::inference::architectures {
namespace {

using namespace pipeline;

// The well-known ImageNet channel statistics, in R, G, B order for values scaled to 0..1.
constexpr std::array<float, 3> IMAGENET_MEAN{0.485f, 0.456f, 0.406f};
constexpr std::array<float, 3> IMAGENET_STD{0.229f, 0.224f, 0.225f};

TransformationPipeline imagenet_224() {
    return {{image_preprocess::ResizeRGBImage{224, 224}, tensor::ToArray{},
             tensor::Normalization{IMAGENET_MEAN, IMAGENET_STD, true}, tensor::ToTensor{}}};
}

// Without a layer, OrtEngine requests the first declared output a second time instead of a named
// one.
models::ModelConfig feature_config(std::string name, std::optional<std::string> layer) {
    return {std::move(name), imagenet_224(), std::move(layer), 224, 224};
}

}  // namespace

models::ModelConfig load_model_config(const ModelArchitecture& architecture) {
    switch (architecture.kind) {
        case ModelKind::MobileNetV4:
            return feature_config("MobileNetV4", "/blocks.4/blocks.4.0/conv/Conv");
        case ModelKind::ShuffleNet:
            return feature_config("ShuffleNet", "ReduceMean_259");
        case ModelKind::FeatureExtractCustomLayer:
            // The only kind that reads the payload.
            return feature_config("FeatureExtractCustomLayer", architecture.feature_layer);
        case ModelKind::FeatureExtractNet:
            return feature_config("FeatureExtractNet", std::nullopt);
        case ModelKind::Yolov8nFace:
            return {"yolov8n-face",
                    {{image_preprocess::ResizeImageAdaptive{1.0f, 640, 640, 255, false},
                      tensor::ToArray{},
                      tensor::Normalization{{0, 0, 0}, {255, 255, 255}, false}, tensor::ToTensor{}}},
                    std::nullopt,
                    640,
                    640};
        case ModelKind::ArcfaceMobilefacenet:
            // Mean and deviation are in byte units here: by (v - mean) / deviation, 255 gives 128
            // / 128 = 1 and 127 gives 0.
            return {"arcface_mobilefacenet",
                    {{image_preprocess::ResizeImageAdaptive{1.0f, 112, 112, 255, false},
                      tensor::ToArray{},
                      tensor::Normalization{{127, 127, 127}, {128, 128, 128}, false},
                      tensor::ToTensor{}}},
                    std::nullopt,
                    112,
                    112};
        case ModelKind::BlurDetectorNet:
            return {"BlurDetectorNet",
                    {{image_preprocess::ResizeImageAdaptive{0.0f, 640, 640, std::nullopt, false},
                      tensor::ToBgrArray{}, tensor::Normalization{IMAGENET_MEAN, IMAGENET_STD, true},
                      tensor::ToTensor{}}},
                    std::nullopt,
                    640,
                    640};
    }
    // Reached only when kind holds a value outside the enumerators. With no default label above,
    // compilers can still warn about an enumerator left out of the switch.
    return feature_config("FeatureExtractNet", std::nullopt);
}

}  // namespace tesvani::nn::inference::architectures
