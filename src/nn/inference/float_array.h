#pragma once

#include <cstdint>
#include <functional>
#include <numeric>
#include <vector>

namespace tesvani::nn::inference {

//! An N-dimensional array of 32-bit floats in standard row-major layout (last axis fastest).
struct FloatArray {
    std::vector<int64_t> shape;
    std::vector<float> data;

    //! The element count the shape describes.
    static size_t element_count(const std::vector<int64_t>& shape) {
        return std::accumulate(shape.begin(), shape.end(), size_t{1},
                               [](size_t a, int64_t b) { return a * size_t(b < 0 ? 0 : b); });
    }
    size_t ndim() const { return shape.size(); }
    bool operator==(const FloatArray&) const = default;
};

}  // namespace tesvani::nn::inference
