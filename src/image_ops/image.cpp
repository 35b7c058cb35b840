/*
 * Gives the channel count and sample width of each layout and converts images to 8-bit RGB or
 * RGBA. Both conversions share one loop, which finds every sample from those two numbers. Values
 * are only rescaled, with no gamma or colour-space step. The loop does not check the buffer, so
 * the data must hold width * height whole pixels.
 */
#include "image_ops/image.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tesvani::image_ops {

std::uint32_t channel_count(PixelLayout layout) {
    switch (layout) {
        case PixelLayout::L8:
        case PixelLayout::L16: return 1;
        case PixelLayout::La8:
        case PixelLayout::La16: return 2;
        case PixelLayout::Rgb8:
        case PixelLayout::Rgb16:
        case PixelLayout::Rgb32F: return 3;
        case PixelLayout::Rgba8:
        case PixelLayout::Rgba16:
        case PixelLayout::Rgba32F: return 4;
    }
    // A value outside the enum counts as three channels here and one byte per sample below, the
    // same as Rgb8.
    return 3;
}

std::uint32_t sample_bytes(PixelLayout layout) {
    switch (layout) {
        case PixelLayout::L8:
        case PixelLayout::La8:
        case PixelLayout::Rgb8:
        case PixelLayout::Rgba8: return 1;
        case PixelLayout::L16:
        case PixelLayout::La16:
        case PixelLayout::Rgb16:
        case PixelLayout::Rgba16: return 2;
        case PixelLayout::Rgb32F:
        case PixelLayout::Rgba32F: return 4;
    }
    return 1;
}

namespace {

// One sample of any layout as 8 bits.
std::uint8_t sample8(const std::uint8_t* p, std::uint32_t bytes) {
    if (bytes == 1) return *p;
    if (bytes == 2) {
        std::uint16_t v;
        // Copied because a byte pointer need not be aligned for a wider type.
        std::memcpy(&v, p, 2);
        // Rounds to nearest: 128 gives 0, 129 gives 1 and 65535 gives 255. The product stays
        // within 32 bits.
        return static_cast<std::uint8_t>((v * 255u + 32767u) / 65535u);
    }
    float f;
    std::memcpy(&f, p, 4);
    // Written as a negation so that NaN becomes 0 along with negative values.
    if (!(f > 0.0f)) return 0;
    // Values above 1 are cut to 1; 0.5 gives 127.5, which rounds to 128.
    return static_cast<std::uint8_t>(std::lround(std::min(f, 1.0f) * 255.0f));
}

Image convert8(const Image& image, std::uint32_t out_channels) {
    Image out;
    out.width = image.width;
    out.height = image.height;
    out.layout = out_channels == 4 ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
    const std::uint32_t in_channels = channel_count(image.layout);
    const std::uint32_t bytes = sample_bytes(image.layout);
    // Widened before multiplying, as the product of two 32-bit sides can exceed 32 bits.
    const std::size_t pixels = static_cast<std::size_t>(image.width) * image.height;
    out.data.resize(pixels * out_channels);
    const bool grey = in_channels <= 2;
    const bool has_alpha = in_channels == 2 || in_channels == 4;
    const std::size_t stride = static_cast<std::size_t>(in_channels) * bytes;
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint8_t* src = image.data.data() + i * stride;
        std::uint8_t* dst = out.data.data() + i * out_channels;
        if (grey) {
            dst[0] = dst[1] = dst[2] = sample8(src, bytes);
        } else {
            dst[0] = sample8(src, bytes);
            dst[1] = sample8(src + bytes, bytes);
            dst[2] = sample8(src + 2 * bytes, bytes);
        }
        // Alpha is the last channel: for La16 it lies 2 bytes into the 4-byte pixel.
        if (out_channels == 4) dst[3] = has_alpha ? sample8(src + (in_channels - 1) * bytes, bytes) : 255;
    }
    return out;
}

}  // namespace

Image to_rgb8(const Image& image) {
    if (image.layout == PixelLayout::Rgb8) return image;
    return convert8(image, 3);
}

Image to_rgba8(const Image& image) {
    if (image.layout == PixelLayout::Rgba8) return image;
    return convert8(image, 4);
}

}  // namespace tesvani::image_ops
