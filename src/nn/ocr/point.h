#pragma once

#include <cstdint>
#include <vector>

namespace tesvani::nn::ocr {

//! A pixel position: x to the right, y downwards.
struct Point {
    int32_t x = 0;
    int32_t y = 0;

    bool operator==(const Point&) const = default;
};

//! A text region's corners: top-left, top-right, bottom-right, bottom-left.
using Points = std::vector<Point>;

}  // namespace tesvani::nn::ocr
