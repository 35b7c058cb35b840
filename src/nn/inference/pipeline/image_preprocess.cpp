/*
 * Brings an RGB image to a model's input size, either by stretching it to the target or by
 * choosing a method from its proportions. Both transforms take the image out of the TransformData
 * variant and return an error if it holds something else. The adaptive one also turns away empty
 * images and targets before calling adaptive, which crops nearly square images and sets the others
 * whole on a filled canvas.
 */
#include "nn/inference/pipeline/image_preprocess.h"

#include "nn/inference/pipeline/utils.h"
#include "nn/inference/sample.h"

#include <algorithm>

namespace tesvani::nn::inference::pipeline::image_preprocess {
namespace {

constexpr const char* ARRAY_RESIZE = "Image resize not implemented for Array4";

RgbImage adaptive(const RgbImage& image, const ResizeImageAdaptive& step) {
    const auto W = uint32_t(step.width);
    const auto H = uint32_t(step.height);
    // Shorter side over longer, so 640 x 480 gives 0.75 and is fitted under the default threshold
    // of 0.9. The caller has ruled out empty images, which would make this 0 / 0.
    const float ratio = float(std::min(image.width, image.height)) /
                        float(std::max(image.width, image.height));
    const float threshold = step.threshold.value_or(0.9f);
    if (ratio >= threshold) {
        RgbImage covered = sample::resize(image, W, H, sample::SampleMode::Cover);
        if (covered.width == W && covered.height == H) return covered;
        RgbImage out = RgbImage::black(W, H);
        // Centres the crop: 300 columns for a target of 224 skip (300 - 224) / 2 = 38 on the left.
        const uint32_t left = covered.width > W ? (covered.width - W) / 2 : 0;
        const uint32_t top = covered.height > H ? (covered.height - H) / 2 : 0;
        for (uint32_t y = 0; y < H && top + y < covered.height; ++y) {
            const uint32_t w = std::min(W, covered.width - left);
            std::copy_n(covered.at(left, top + y), size_t(w) * 3, out.at(0, y));
        }
        return out;
    }
    RgbImage fitted = sample::resize(image, W, H, sample::SampleMode::Fit);
    if (fitted.width == W && fitted.height == H) return fitted;
    if (step.repeat) return utils::repeat_image(fitted, W, H);
    RgbImage canvas;
    if (step.pad_colour) {
        const uint8_t g = *step.pad_colour;
        canvas = utils::filled(W, H, {g, g, g});
    } else {
        canvas = utils::resize_with_edge_padding(fitted, W, H);
        // If edge padding does not yield the target size, the image's average colour fills the
        // canvas instead.
        if (canvas.width != W || canvas.height != H) {
            canvas = utils::filled(W, H, utils::image_rgb_average(fitted));
        }
    }
    const uint32_t left = fitted.width < W ? (W - fitted.width) / 2 : 0;
    const uint32_t top = fitted.height < H ? (H - fitted.height) / 2 : 0;
    utils::paste(canvas, fitted, left, top);
    return canvas;
}

}  // namespace

tesvani::utils::Result<TransformData> ResizeRGBImage::transform(TransformData data) const {
    auto* image = std::get_if<RgbImage>(&data);
    if (image == nullptr) return tesvani::utils::Error(ARRAY_RESIZE);
    return TransformData(
        sample::resize(*image, uint32_t(width), uint32_t(height), sample::SampleMode::Exact));
}

tesvani::utils::Result<TransformData> ResizeImageAdaptive::transform(TransformData data) const {
    auto* image = std::get_if<RgbImage>(&data);
    if (image == nullptr) return tesvani::utils::Error(ARRAY_RESIZE);
    if (image->empty() || width == 0 || height == 0) {
        return tesvani::utils::Error("image or target has no pixels");
    }
    return TransformData(adaptive(*image, *this));
}

}  // namespace tesvani::nn::inference::pipeline::image_preprocess
