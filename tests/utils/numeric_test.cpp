/*
 * Narrowing a double to float must round within range and give infinity of the same sign beyond
 * it, where a plain C++ conversion is undefined.
 */
#include "utils/numeric.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tesvani::utils {
namespace {

TEST(ToF32, RoundsInRangeAndSaturatesBeyond) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr double max = std::numeric_limits<float>::max();
    const struct {
        double in;
        float out;
    } cases[] = {
        {0.1, 0.1f},         {-2.5, -2.5f}, {max, std::numeric_limits<float>::max()},
        {max * 2, inf},      {1e60, inf},   {-1e300, -inf},
        {1e-60, 0.0f},       {inf, inf},    {-static_cast<double>(inf), -inf},
    };
    for (const auto& c : cases) EXPECT_EQ(to_f32(c.in), c.out) << c.in;
    // NaN is unequal to itself, so it cannot be a row of the table.
    EXPECT_TRUE(std::isnan(to_f32(std::nan(""))));
}

}  // namespace
}  // namespace tesvani::utils
