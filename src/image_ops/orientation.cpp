#include "image_ops/orientation.h"

#include <cstring>

namespace tesvani::image_ops {

Image apply_orientation(const Image& image, std::uint32_t orientation) {
    if (orientation < 2 || orientation > 8) return image;
    const std::uint32_t w = image.width;
    const std::uint32_t h = image.height;
    const bool swap = orientation >= 5;
    Image out;
    out.layout = image.layout;
    out.width = swap ? h : w;
    out.height = swap ? w : h;
    const std::size_t bpp = image.pixel_bytes();
    out.data.resize(image.data.size());
    const std::size_t out_stride = static_cast<std::size_t>(out.width) * bpp;
    for (std::uint32_t y = 0; y < h; ++y) {
        const std::uint8_t* row = image.data.data() + static_cast<std::size_t>(y) * w * bpp;
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint32_t dx = x, dy = y;
            switch (orientation) {
                case 2: dx = w - 1 - x; break;
                case 3: dx = w - 1 - x; dy = h - 1 - y; break;
                case 4: dy = h - 1 - y; break;
                case 5: dx = y; dy = x; break;
                case 6: dx = h - 1 - y; dy = x; break;
                case 7: dx = h - 1 - y; dy = w - 1 - x; break;
                case 8: dx = y; dy = w - 1 - x; break;
            }
            std::memcpy(out.data.data() + dy * out_stride + dx * bpp, row + x * bpp, bpp);
        }
    }
    return out;
}

}  // namespace tesvani::image_ops
