#pragma once

#include "nn/inference/float_array.h"
#include "nn/inference/runtime.h"
#include "nn/rgb_image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

// Helpers shared by the model tests: the generated test models and small known images.
namespace tesvani::nn::test {

inline std::string model_path(const std::string& name) {
    return std::string(TESVANI_TEST_FIXTURES) + "/models/" + name;
}

//! Loads the inference runtime the build found; each test process loads it once.
inline void load_runtime() {
    auto api = inference::runtime::load(TESVANI_TEST_ORT_LIBRARY);
    ASSERT_TRUE(api.has_value()) << api.error().describe();
}

//! Pixel (x, y) = (x mod 256, y mod 256, (x + 2y) mod 256): every position is recognisable.
inline RgbImage gradient(uint32_t width, uint32_t height) {
    RgbImage image = RgbImage::black(width, height);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t* p = image.at(x, y);
            p[0] = uint8_t(x % 256);
            p[1] = uint8_t(y % 256);
            p[2] = uint8_t((x + 2 * y) % 256);
        }
    }
    return image;
}

inline RgbImage uniform(uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b) {
    RgbImage image = RgbImage::black(width, height);
    for (size_t i = 0; i < image.pixels.size(); i += 3) {
        image.pixels[i] = r;
        image.pixels[i + 1] = g;
        image.pixels[i + 2] = b;
    }
    return image;
}

//! Element [0, c, y, x] of a [1, 3, h, w] array.
inline float at(const inference::FloatArray& a, int64_t c, int64_t y, int64_t x) {
    return a.data[size_t((c * a.shape[2] + y) * a.shape[3] + x)];
}

}  // namespace tesvani::nn::test
