#pragma once

#include "nn/inference/engine/ort_inference.h"
#include "utils/error.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The models whose weights the program carries itself. A model whose weights the build found is
// compiled in; each is also looked up as a file of a fixed name in the model folders, which
// replaces the compiled-in one. With neither, the model's engine stays without session and every
// call on it fails.
namespace tesvani::nn::builtin_models {

enum class BuiltinModel { ImageFeature, BlurDetector, Yolov8nFace, ArcFace, YuNet, LightFaceDetector, FaceLandmarks };

//! The file name looked up for a model.
std::string_view file_name(BuiltinModel model);

//! The path of the model file in the model folders, or the lookup's error.
utils::Result<std::string> find(BuiltinModel model);

//! The bytes of the model compiled into the program; none when the build had no weights for it
//! (or a test hides them).
std::optional<std::span<const uint8_t>> embedded(BuiltinModel model);
//! What the build compiled in, hidden or not.
std::optional<std::span<const uint8_t>> compiled_in(BuiltinModel model);

//! Tests: the compiled-in copies of these models are not seen, as in a build without their
//! weights, until `reset()`.
void hide_compiled_in(std::initializer_list<BuiltinModel> models);
void reset();

//! The face detector in use: `Yolov8nFace` when its file or compiled-in copy is there, else
//! `LightFaceDetector` when that one is; none without either.
std::optional<BuiltinModel> face_detector();

//! Where the model loads from: its file in the model folders, else its compiled-in bytes; the
//! lookup's error, naming the file, when there is neither.
utils::Result<inference::engine::ort_inference::ModelSource> source(BuiltinModel model);

}  // namespace tesvani::nn::builtin_models
