#pragma once

#include "nn/inference/pipeline/pipeline.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tesvani::nn::inference::models {

//! A model's input side: its name, pre-processing steps, the output to read and input size.
struct ModelConfig {
    std::string name;
    pipeline::TransformationPipeline transforms;
    //! An output requested by name after all declared outputs; absent reads the first output.
    std::optional<std::string> feature_layer;
    uint64_t width = 0;
    uint64_t height = 0;
};

}  // namespace tesvani::nn::inference::models
