#pragma once

#include "nn/inference/models.h"

#include <string>

namespace tesvani::nn::inference::architectures {

//! The kinds of built-in model configuration.
enum class ModelKind {
    MobileNetV4,
    ShuffleNet,
    FeatureExtractCustomLayer,
    FeatureExtractNet,
    Yolov8nFace,
    ArcfaceMobilefacenet,
    BlurDetectorNet,
};

//! A built-in configuration kind; `feature_layer` is the payload of FeatureExtractCustomLayer.
struct ModelArchitecture {
    ModelKind kind;
    std::string feature_layer;
};

//! A fresh copy of the built-in configuration of a kind.
models::ModelConfig load_model_config(const ModelArchitecture& architecture);

}  // namespace tesvani::nn::inference::architectures
