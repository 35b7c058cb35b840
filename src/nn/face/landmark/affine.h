#pragma once

#include "utils/error.h"

#include <Eigen/Core>

#include <cstdint>
#include <vector>

// The affine fit from detected landmarks onto a template and the sampling table that applies it.
namespace tesvani::nn::face::landmark::affine {

//! How one output pixel is sampled: the 2 x 2 neighbourhood at (x0, y0) and its bilinear weights
//! scaled to 0 to 65535. An invalid entry maps outside the usable source and gives black.
struct LandmarkLutEntry {
    uint32_t x0 = 0;
    uint32_t y0 = 0;
    uint32_t w00 = 0;
    uint32_t w10 = 0;
    uint32_t w01 = 0;
    uint32_t w11 = 0;
    bool valid = false;
};

//! One entry per output pixel, row-major.
using LandmarkLut = std::vector<LandmarkLutEntry>;

//! The least-squares general affine map (six parameters, Householder QR) taking each src point
//! (N x 2) onto its dst point, as the 2 x 3 matrix [[a, b, c], [d, e, f]]. Fails with "Singular
//! matrix in QR solve" when the src points are (nearly) collinear or coincide, since the fit
//! would then be meaningless.
tesvani::utils::Result<Eigen::MatrixXf> estimate_affine_transform(const Eigen::MatrixXf& src,
                                                                   const Eigen::MatrixXf& dst);

//! The inverse of a 2 x 3 affine matrix.
tesvani::utils::Result<Eigen::MatrixXf> invert_affine_transform(const Eigen::MatrixXf& m);

//! Fits src onto dst, inverts the fit and builds the table of an output of the given size over
//! a source of the given size. Errors of the two steps pass unchanged.
tesvani::utils::Result<LandmarkLut> build_landmark_lut(const Eigen::MatrixXf& src,
                                                       const Eigen::MatrixXf& dst,
                                                       uint32_t source_width, uint32_t source_height,
                                                       uint32_t output_width, uint32_t output_height);

//! Three bytes R, G, B per table entry from an RGB source, in integer arithmetic (weights
//! summed, >> 16): a channel never exceeds 254.
std::vector<uint8_t> apply_landmark_lut(const LandmarkLut& table, const std::vector<uint8_t>& source,
                                        uint32_t source_width, uint32_t source_height);

}  // namespace tesvani::nn::face::landmark::affine
