#pragma once

#include <cmath>
#include <limits>
#include <type_traits>

namespace tesvani::nn::ocr {

//! Converts a float to an integer type, truncating toward zero: values beyond the type's range
//! give its nearest bound, NaN gives 0.
template <typename Int, typename Float>
Int saturate_cast(Float value) {
    static_assert(std::is_integral_v<Int> && std::is_floating_point_v<Float>);
    if (std::isnan(value)) return 0;
    // The bounds as floats round up for wide types, so compare with >= against the upper one.
    constexpr auto lowest = static_cast<Float>(std::numeric_limits<Int>::lowest());
    constexpr auto highest = static_cast<Float>(std::numeric_limits<Int>::max());
    if (value <= lowest) return std::numeric_limits<Int>::lowest();
    if (value >= highest) return std::numeric_limits<Int>::max();
    return static_cast<Int>(value);
}

}  // namespace tesvani::nn::ocr
