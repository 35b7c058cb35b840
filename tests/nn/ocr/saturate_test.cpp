/*
 * Pins the conversion of floating-point values to integers: fractions are cut toward zero, NaN
 * becomes 0, and values out of range stop at the nearest limit of the target type.
 */
#include "nn/ocr/saturate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace tesvani::nn::ocr {
namespace {

TEST(NnOcrSaturate, TruncatesAndClampsToTheType) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float value;
        int32_t as_int32;
        uint32_t as_uint32;
    };
    // 3e9 is above INT32_MAX but fits uint32_t, so only the signed result is clamped; -2.5 gives
    // -2 signed and 0 unsigned.
    const Case cases[] = {
        {2.9f, 2, 2},
        {-2.5f, -2, 0},
        {nan, 0, 0},
        {3e9f, INT32_MAX, 3000000000u},
        {5e9f, INT32_MAX, UINT32_MAX},
        {-3e9f, INT32_MIN, 0},
        {inf, INT32_MAX, UINT32_MAX},
        {-inf, INT32_MIN, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(saturate_cast<int32_t>(c.value), c.as_int32);
        EXPECT_EQ(saturate_cast<uint32_t>(c.value), c.as_uint32);
    }
    EXPECT_EQ(saturate_cast<int64_t>(-1e300), INT64_MIN);
}

}  // namespace
}  // namespace tesvani::nn::ocr
