#pragma once

#include "nn/inference/engine/ort_inference.h"
#include "utils/error.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The models whose weights the program carries itself. A model whose weights the build found is
// compiled in; each is also looked up as a file of a fixed name in the model folders, which
// replaces the compiled-in one. With neither, the model's engine stays without session and every
// call on it fails.
namespace tesvani::nn::builtin_models {

enum class BuiltinModel { ImageFeature, BlurDetector, Yolov8nFace, ArcFace, YuNet };

//! The file name looked up for a model.
std::string_view file_name(BuiltinModel model);

//! The path of the model file in the model folders, or the lookup's error.
utils::Result<std::string> find(BuiltinModel model);

//! The bytes of the model compiled into the program; none when the build had no weights for it.
std::optional<std::span<const uint8_t>> embedded(BuiltinModel model);

//! Where the model loads from: its file in the model folders, else its compiled-in bytes; the
//! lookup's error, naming the file, when there is neither.
utils::Result<inference::engine::ort_inference::ModelSource> source(BuiltinModel model);

}  // namespace tesvani::nn::builtin_models
