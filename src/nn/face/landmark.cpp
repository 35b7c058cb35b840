/*
 * Aligns one face through the landmark fit and falls back to its plain box when the fit fails.
 */
#include "nn/face/landmark.h"

#include "nn/face/landmark/landmark_plus.h"
#include "nn/face/utils.h"

#include <fmt/core.h>

#include <cstdio>
#include <vector>

namespace tesvani::nn::face::landmark {

RgbImage align_face_image(const RgbImage& image, std::span<const float> row) {
    auto aligned = landmark_plus::arcface_norm_crop(image, std::vector<float>(row.begin(), row.end()));
    if (aligned) return std::move(*aligned);
    fmt::print(stdout, "人脸对齐失败 {}\n", aligned.error().describe());
    std::fflush(stdout);
    if (row.size() < 4) return RgbImage{};
    const float x1 = row[0], y1 = row[1], x2 = row[2], y2 = row[3];
    // The region is given as origin and size: a box from (10, 20) to (50, 80) asks for 40 x 60
    // pixels.
    return utils::copy_region(image, utils::saturate_u32(x1), utils::saturate_u32(y1),
                              utils::saturate_u32(x2 - x1), utils::saturate_u32(y2 - y1));
}

}  // namespace tesvani::nn::face::landmark
