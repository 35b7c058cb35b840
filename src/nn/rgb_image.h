#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tesvani::nn {

//! A decoded 8-bit RGB image: rows from the top, three bytes R, G, B per pixel.
struct RgbImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;

    //! A black image of the given size.
    static RgbImage black(uint32_t width, uint32_t height);
    //! Converts interleaved 8-bit pixels of 1 (grey), 2 (grey, alpha), 3 (RGB) or 4 (RGBA)
    //! channels to RGB; alpha is dropped. `data` holds width * height * channels bytes.
    static RgbImage from_pixels(uint32_t width, uint32_t height, int channels, const uint8_t* data);

    bool empty() const { return width == 0 || height == 0; }
    uint8_t* at(uint32_t x, uint32_t y) { return pixels.data() + (size_t(y) * width + x) * 3; }
    const uint8_t* at(uint32_t x, uint32_t y) const {
        return pixels.data() + (size_t(y) * width + x) * 3;
    }
};

}  // namespace tesvani::nn
