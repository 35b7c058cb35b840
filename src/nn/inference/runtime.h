#pragma once

#include "utils/error.h"

#include <string>

struct OrtApi;

// The ONNX Runtime library, loaded with dlopen once per process. The program links no
// ONNX Runtime symbol; everything goes through the API table this returns.
namespace tesvani::nn::inference::runtime {

//! Loads the library at `path` (first call wins) and initialises the C++ API wrapper.
//! Returns the API table of the header version we were built with. Thread-safe.
utils::Result<const OrtApi*> load(const std::string& path);

//! The API table, loading the library from `ORT_DYLIB_PATH` on first use.
utils::Result<const OrtApi*> api();

//! The version text the loaded library reports, empty when it is not loaded.
std::string version();

}  // namespace tesvani::nn::inference::runtime
