#pragma once

#include "utils/error.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// Rewrites of an ONNX model's graph that let the runtime fuse what an exporter wrote out step by
// step. Each rewrite computes the same function; only the runtime's fused kernels round
// differently.
namespace tesvani::nn::inference::graph_rewrite {

struct Rewritten {
    std::vector<uint8_t> model;
    //! Scale-and-shift pairs after a convolution put in the form the runtime folds into it.
    size_t affine = 0;
    //! Hard swish chains (x * clip(x + 3, 0, 6) / 6) written as x * HardSigmoid(x).
    size_t hard_swish = 0;
    //! One-value scale-and-shift pairs after a hard swish written as a batch normalisation, which
    //! the runtime keeps in its blocked layout between two convolutions.
    size_t normalised = 0;
};

//! The model with the three rewrites where their pattern stands alone (each step's output used
//! only by the next). A convolution's `Mul` by a one-value constant gets the constant second and
//! as a scalar, and the `Add` of a one-value constant after it gets one value per channel: the
//! runtime only folds those forms. The scale and shift after a hard swish of such a convolution
//! becomes a batch normalisation of mean 0, variance 1 and epsilon 0. Fails on bytes that are not
//! a model; a model without the patterns comes back unchanged.
utils::Result<Rewritten> fuse_for_cpu(std::span<const uint8_t> model);

}  // namespace tesvani::nn::inference::graph_rewrite
