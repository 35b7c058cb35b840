#pragma once

#include <cstdint>
#include <span>
#include <string_view>

// The text models and their dictionary, compiled into the program.
namespace tesvani::nn::ocr::models {

//! The text detector (ONNX), program-lifetime bytes.
std::span<const uint8_t> detector();
//! The text recogniser (ONNX), program-lifetime bytes.
std::span<const uint8_t> recogniser();
//! The recogniser's dictionary: one entry per line, UTF-8.
std::string_view dictionary();

}  // namespace tesvani::nn::ocr::models
