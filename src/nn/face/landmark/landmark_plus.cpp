/*
 * Cuts the surroundings of one detected face out of a photo and warps them so that its five
 * landmarks land as near the template as a least-squares affine fit brings them. The 21 values of
 * a row first become a whole-pixel window with landmarks counted from its edge, then the window's
 * pixels are copied, fitted and resampled. The sampling table is built for the size and
 * coordinates of that copy, so it must be applied to the copy and not to the photo.
 */
#include "nn/face/landmark/landmark_plus.h"

#include "nn/face/landmark/affine.h"
#include "nn/face/utils.h"

#include <fmt/core.h>

#include <cmath>
#include <cstring>

namespace tesvani::nn::face::landmark::landmark_plus {

using tesvani::utils::Error;
using tesvani::utils::Result;

Result<CropWindow> crop_window(uint32_t width, uint32_t height, const std::vector<float>& row) {
    if (row.size() != 21) return Error(fmt::format("输入数据长度应为21，实际为{}", row.size()));
    const float w = float(width);
    const float h = float(height);
    const float x1 = row[0], y1 = row[1], x2 = row[2], y2 = row[3];
    // A box from 100 to 200 on a wide photo gets a margin of 20 and becomes 80 to 220.
    const float mx = (x2 - x1) * 0.2f;
    const float my = (y2 - y1) * 0.2f;
    // fmax/fmin take the other operand for NaN: a missing edge becomes the image border.
    const float ex1 = std::fmax(x1 - mx, 0.0f);
    const float ey1 = std::fmax(y1 - my, 0.0f);
    const float ex2 = std::fmin(x2 + mx, w);
    const float ey2 = std::fmin(y2 + my, h);
    if (ex2 <= ex1 || ey2 <= ey1) return Error("扩展后的边界框无效");
    CropWindow window;
    window.ex1 = ex1;
    window.ey1 = ey1;
    window.x = utils::saturate_u32(ex1);
    window.y = utils::saturate_u32(ey1);
    window.width = utils::saturate_u32(ex2 - ex1);
    window.height = utils::saturate_u32(ey2 - ey1);
    if (uint64_t(window.x) + window.width > width || uint64_t(window.y) + window.height > height) {
        return Error("裁剪区域超出图像边界");
    }
    // An edge pair such as 10.2 and 10.9 passes the order test above, yet its width truncates to
    // 0.
    if (window.width == 0 || window.height == 0) return Error("裁剪区域尺寸无效");
    for (size_t k = 0; k < 5; ++k) {
        // A landmark takes three values, of which the third is skipped: k = 4 reads 18 and 19 of
        // the 21.
        window.landmarks[k] = {row[6 + 3 * k] - ex1, row[7 + 3 * k] - ey1};
    }
    return window;
}

Result<RgbImage> arcface_norm_crop(const RgbImage& image, std::vector<float> row) {
    auto window = crop_window(image.width, image.height, row);
    if (!window) return std::move(window).error();

    // The window lies inside the image (checked above), so every row copies whole.
    RgbImage crop = RgbImage::black(window->width, window->height);
    for (uint32_t y = 0; y < window->height; ++y) {
        std::memcpy(crop.at(0, y), image.at(window->x, window->y + y), size_t(window->width) * 3);
    }

    Eigen::MatrixXf src(5, 2);
    Eigen::MatrixXf dst(5, 2);
    for (Eigen::Index k = 0; k < 5; ++k) {
        src(k, 0) = window->landmarks[size_t(k)][0];
        src(k, 1) = window->landmarks[size_t(k)][1];
        dst(k, 0) = ARCFACE_TEMPLATE[size_t(k)][0];
        dst(k, 1) = ARCFACE_TEMPLATE[size_t(k)][1];
    }
    auto table = affine::build_landmark_lut(src, dst, window->width, window->height, ALIGNED_SIDE,
                                            ALIGNED_SIDE);
    if (!table) {
        return Error(fmt::format("创建landmark LUT失败: {}", table.error().describe()));
    }
    auto pixels = affine::apply_landmark_lut(*table, crop.pixels, window->width, window->height);
    // 112 x 112 entries of three bytes make 37632.
    constexpr size_t expected = size_t(ALIGNED_SIDE) * ALIGNED_SIDE * 3;
    if (pixels.size() != expected) {
        return Error(fmt::format("数据长度不匹配: 期望{}, 实际{}", expected, pixels.size()));
    }
    return RgbImage{ALIGNED_SIDE, ALIGNED_SIDE, std::move(pixels)};
}

}  // namespace tesvani::nn::face::landmark::landmark_plus
