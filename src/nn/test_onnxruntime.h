#pragma once

#include "utils/error.h"

namespace tesvani::nn {

//! The runtime self-test: a face verifier over the built-in model examines a black 128 x 128
//! image. Succeeds when the run succeeds, whatever it found; otherwise returns its error.
utils::Result<void> test_onnxruntime();

}  // namespace tesvani::nn
