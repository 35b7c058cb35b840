#pragma once

#include "nn/rgb_image.h"

#include <span>

namespace tesvani::nn::face::landmark {

//! The face of a detection row aligned onto the 112 x 112 template. When alignment is not
//! possible, prints "人脸对齐失败 " and the reason on standard output and returns the plain crop
//! of the row's box (values 0 to 3) instead, whatever its size. Never fails.
RgbImage align_face_image(const RgbImage& image, std::span<const float> row);

}  // namespace tesvani::nn::face::landmark
