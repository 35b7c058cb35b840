#pragma once

#include "nn/rgb_image.h"
#include "utils/error.h"

#include <array>
#include <cstdint>
#include <vector>

// Alignment of one detected face onto the 112 x 112 five-point template.
namespace tesvani::nn::face::landmark::landmark_plus {

//! Side of the aligned face.
inline constexpr uint32_t ALIGNED_SIDE = 112;

//! Left eye, right eye, nose tip, left and right mouth corner in the 112 x 112 frame.
inline constexpr std::array<std::array<float, 2>, 5> ARCFACE_TEMPLATE = {{
    {38.2946f, 51.6963f},
    {73.5318f, 51.5014f},
    {56.0252f, 71.7366f},
    {41.5493f, 92.3655f},
    {70.7299f, 92.2041f},
}};

//! The part of the photo the warp samples: the box grown by 0.2 of its size on every side and
//! clipped (ex1, ey1 unrounded), its truncated origin and size, and the landmarks moved into it.
struct CropWindow {
    float ex1 = 0;
    float ey1 = 0;
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    //! Landmark k relative to (ex1, ey1), not to the truncated origin.
    std::array<std::array<float, 2>, 5> landmarks{};
};

//! The crop window of a detection row on a width x height photo, or the reason there is none
//! ("输入数据长度应为21，实际为<n>", "扩展后的边界框无效", "裁剪区域超出图像边界", "裁剪区域尺寸无效").
tesvani::utils::Result<CropWindow> crop_window(uint32_t width, uint32_t height,
                                               const std::vector<float>& row);

//! The face of the detection row warped onto the template, 112 x 112; errors as `crop_window`,
//! plus "创建landmark LUT失败: <fit error>".
tesvani::utils::Result<RgbImage> arcface_norm_crop(const RgbImage& image, std::vector<float> row);

}  // namespace tesvani::nn::face::landmark::landmark_plus
