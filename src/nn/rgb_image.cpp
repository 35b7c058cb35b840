/*
 * Builds RGB images in one contiguous buffer; from_pixels starts from a black image of the right
 * size and overwrites it pixel by pixel.
 */
#include "nn/rgb_image.h"

#include <cassert>

namespace tesvani::nn {

RgbImage RgbImage::black(uint32_t width, uint32_t height) {
    // Widened to size_t before multiplying, since a count such as 70000 x 70000 does not fit in 32
    // bits.
    return RgbImage{width, height, std::vector<uint8_t>(size_t(width) * height * 3, 0)};
}

RgbImage RgbImage::from_pixels(uint32_t width, uint32_t height, int channels,
                               const uint8_t* data) {
    assert(channels >= 1 && channels <= 4);
    RgbImage image = black(width, height);
    const size_t count = size_t(width) * height;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* in = data + i * channels;
        uint8_t* out = image.pixels.data() + i * 3;
        if (channels <= 2) {
            out[0] = out[1] = out[2] = in[0];
        } else {
            out[0] = in[0];
            out[1] = in[1];
            out[2] = in[2];
        }
    }
    return image;
}

}  // namespace tesvani::nn
