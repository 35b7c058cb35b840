/*
 * Turns interleaved 8-bit pixels into planar float arrays and then works on those arrays. The
 * three conversion steps share `convert` and differ only in the channel order they hand it; an
 * array goes through untouched, so repeating a conversion changes nothing. Normalisation and axis
 * reordering take arrays only, so a conversion has to run before them.
 */
#include "nn/inference/pipeline/tensor.h"

#include <algorithm>

namespace tesvani::nn::inference::pipeline::tensor {
namespace {

constexpr const char* NOT_IMPLEMENTED = "Not implemented";

tesvani::utils::Result<TransformData> convert(TransformData data, std::array<int, 3> order) {
    if (auto* image = std::get_if<RgbImage>(&data)) return TransformData(image_to_array(*image, order));
    return data;
}

}  // namespace

FloatArray image_to_array(const RgbImage& image, std::array<int, 3> channel_order) {
    const size_t plane = size_t(image.width) * image.height;
    FloatArray out{{1, 3, int64_t(image.height), int64_t(image.width)},
                   std::vector<float>(plane * 3)};
    for (size_t c = 0; c < 3; ++c) {
        float* dst = out.data.data() + c * plane;
        // Starting at the channel's byte and stepping by 3 picks one channel out of the
        // interleaved pixels: with order {2, 1, 0}, plane 0 reads bytes 2, 5, 8 and so on, the
        // blue values.
        const uint8_t* src = image.pixels.data() + channel_order[c];
        for (size_t i = 0; i < plane; ++i) dst[i] = float(src[i * 3]);
    }
    return out;
}

tesvani::utils::Result<TransformData> ToArray::transform(TransformData data) const {
    return convert(std::move(data), {0, 1, 2});
}

tesvani::utils::Result<TransformData> ToBgrArray::transform(TransformData data) const {
    return convert(std::move(data), {2, 1, 0});
}

tesvani::utils::Result<TransformData> ToTensor::transform(TransformData data) const {
    return convert(std::move(data), {0, 1, 2});
}

tesvani::utils::Result<TransformData> Normalization::transform(TransformData data) const {
    auto* array = std::get_if<FloatArray>(&data);
    if (array == nullptr) return tesvani::utils::Error(NOT_IMPLEMENTED);
    if (array->ndim() < 2 || array->shape[1] != 3) {
        return tesvani::utils::Error("normalisation needs three channels on axis 1");
    }
    // Counts the consecutive elements that share a channel: shape [1, 3, 2, 4] gives 2 * 4 = 8, so
    // element 17 belongs to channel (17 / 8) % 3 = 2. The modulo starts again at channel 0 for
    // each further entry of axis 0.
    size_t inner = 1;
    for (size_t k = 2; k < array->ndim(); ++k) inner *= size_t(array->shape[k]);
    for (size_t i = 0; i < array->data.size(); ++i) {
        const size_t c = (i / inner) % 3;
        float v = array->data[i];
        if (divide_by_255) v /= 255.0f;
        array->data[i] = (v - mean[c]) / std[c];
    }
    return data;
}

tesvani::utils::Result<TransformData> Transpose::transform(TransformData data) const {
    auto* array = std::get_if<FloatArray>(&data);
    if (array == nullptr) return tesvani::utils::Error(NOT_IMPLEMENTED);
    if (array->ndim() != 4) return tesvani::utils::Error("transpose needs a 4-axis array");
    std::array<bool, 4> seen{};
    for (size_t a : axes) {
        // The range test must come first, because `seen` has four entries. Four distinct values
        // below 4 use each input axis once, so the element count stays the same.
        if (a >= 4 || seen[a]) return tesvani::utils::Error("transpose axes are not a permutation");
        seen[a] = true;
    }
    const auto& in_shape = array->shape;
    std::array<size_t, 4> in_stride{};
    in_stride[3] = 1;
    // Row-major strides, built from the last axis backwards: [1, 3, 2, 4] gives {24, 8, 4, 1}.
    for (int k = 2; k >= 0; --k) in_stride[k] = in_stride[k + 1] * size_t(in_shape[k + 1]);
    std::array<size_t, 4> out_shape{};
    std::array<size_t, 4> stride{};  // input stride of each output axis
    for (size_t k = 0; k < 4; ++k) {
        out_shape[k] = size_t(in_shape[axes[k]]);
        // For that input, axes {0, 2, 3, 1} give the output shape [1, 2, 4, 3] and the strides
        // {24, 4, 1, 8}.
        stride[k] = in_stride[axes[k]];
    }
    FloatArray out{{int64_t(out_shape[0]), int64_t(out_shape[1]), int64_t(out_shape[2]),
                    int64_t(out_shape[3])},
                   std::vector<float>(array->data.size())};
    size_t o = 0;
    for (size_t a = 0; a < out_shape[0]; ++a)
        for (size_t b = 0; b < out_shape[1]; ++b)
            for (size_t c = 0; c < out_shape[2]; ++c) {
                const size_t base = a * stride[0] + b * stride[1] + c * stride[2];
                for (size_t d = 0; d < out_shape[3]; ++d) out.data[o++] = array->data[base + d * stride[3]];
            }
    return TransformData(std::move(out));
}

}  // namespace tesvani::nn::inference::pipeline::tensor
