#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

// Tells the inference-runtime loader where the ONNX Runtime library is.
namespace tesvani::entry::inference_runtime {

//! The library's file name among the program's resource files.
constexpr std::string_view LIBRARY_NAME = "libonnxruntime.so";
//! The fixed installation folder used when the library is not among the resources.
constexpr std::string_view INSTALL_DIR = "/usr/lib/Tesvani";

//! Writes ORT_DYLIB_PATH and ORT_LIB_DIR for the library at `found`; without one, points both at
//! INSTALL_DIR and puts INSTALL_DIR in front of LD_LIBRARY_PATH. Call before other threads start.
void publish(const std::optional<std::filesystem::path>& found);

}  // namespace tesvani::entry::inference_runtime
