#pragma once

#include "utils/error.h"

#include <string>
#include <string_view>

// The models whose weights the program carries itself. This build ships no weights for them, so
// each is looked up as a file of a fixed name in the model folders instead; without the file the
// model's engine stays without session and every call on it fails.
namespace tesvani::nn::builtin_models {

enum class BuiltinModel { ImageFeature, BlurDetector, Yolov8nFace, ArcFace, YuNet };

//! The file name looked up for a model.
std::string_view file_name(BuiltinModel model);

//! The path of the model file in the model folders, or the lookup's error.
utils::Result<std::string> find(BuiltinModel model);

}  // namespace tesvani::nn::builtin_models
