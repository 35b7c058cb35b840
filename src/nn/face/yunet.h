#pragma once

#include "nn/face/yunet/nms.h"
#include "nn/inference/engine/ort_inference.h"
#include "nn/inference/pipeline/pipeline.h"
#include "nn/rgb_image.h"
#include "utils/error.h"

#include <cstdint>
#include <optional>
#include <vector>

// The small second face detector that confirms faces of low detector score.
namespace tesvani::nn::face::yunet {

class YuNet {
public:
    //! A verifier over the built-in model with a size x size canvas. Without the model every call
    //! fails with "yunet model is not initialized". Never fails.
    static YuNet create(uint32_t size);
    //! A verifier over the given model; none, or a model that fails to load, leaves it without
    //! session.
    static YuNet create(uint32_t size,
                        const std::optional<inference::engine::ort_inference::ModelSource>& model);

    bool has_session() const { return session_.has_value(); }

    //! The pre-processing of a verifier with a size x size canvas: the image fitted into it on
    //! white, byte values unchanged as floats.
    static inference::pipeline::TransformationPipeline pipeline(uint32_t size);

    //! The faces in the image, best first, in its pixels; fails on an image of width or height 0
    //! ("图片宽高不能为0") or a failed run.
    tesvani::utils::Result<std::vector<nms::Detection>> inference(const RgbImage& image) const;
    //! One entry per image, in order, from one run over all images: absent for an image of width
    //! or height 0 or without a face. When no image has pixels the list is empty. Fails without a
    //! session even for no image.
    tesvani::utils::Result<std::vector<std::optional<std::vector<nms::Detection>>>> batch_inference(
        const std::vector<RgbImage>& images) const;

private:
    YuNet(uint32_t size, std::optional<inference::engine::ort_inference::Session> session);

    //! Runs the model on a batch tensor; the four float outputs in model order.
    tesvani::utils::Result<std::vector<inference::FloatArray>> run(
        const inference::FloatArray& input) const;

    inference::pipeline::TransformationPipeline transforms_;
    std::optional<inference::engine::ort_inference::Session> session_;
    nms::NMS nms_;
};

//! The error of every call on a verifier without model.
inline constexpr const char* YUNET_NOT_INITIALISED = "yunet model is not initialized";

}  // namespace tesvani::nn::face::yunet
