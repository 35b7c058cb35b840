#pragma once

#include <limits>

// Number conversions of outside values that C++ leaves undefined when they do not fit.
namespace tesvani::utils {

//! A double as a float, as an IEEE machine rounds it, with values beyond the float range becoming
//! infinities of their sign: a plain cast of such a value is undefined behaviour.
constexpr float to_f32(double value) {
    constexpr double max = std::numeric_limits<float>::max();
    if (value > max) return std::numeric_limits<float>::infinity();
    if (value < -max) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

}  // namespace tesvani::utils
