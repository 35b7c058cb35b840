/*
 * Builds a YuNet verifier, runs it once on a black image and passes on just the error, dropping
 * any result.
 */
#include "nn/test_onnxruntime.h"

#include "nn/face/yunet.h"
#include "nn/rgb_image.h"

namespace tesvani::nn {

utils::Result<void> test_onnxruntime() {
    const RgbImage black = RgbImage::black(128, 128);
    const auto verifier = face::yunet::YuNet::create(128);
    auto found = verifier.inference(black);
    if (!found) return std::move(found).error();
    return {};
}

}  // namespace tesvani::nn
