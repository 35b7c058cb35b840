#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tesvani::image_ops {

//! The ten sample layouts a decoder can produce; samples of a pixel are interleaved.
enum class PixelLayout : std::uint8_t {
    L8,
    La8,
    Rgb8,
    Rgba8,
    L16,
    La16,
    Rgb16,
    Rgba16,
    Rgb32F,
    Rgba32F,
};

//! Channels per pixel of a layout (1 to 4).
std::uint32_t channel_count(PixelLayout layout);
//! Bytes per sample of a layout (1, 2 or 4).
std::uint32_t sample_bytes(PixelLayout layout);

//! A decoded image: rows top to bottom, samples in native (little-endian) byte order.
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    PixelLayout layout = PixelLayout::Rgb8;
    std::vector<std::uint8_t> data;

    //! Bytes of one pixel.
    std::size_t pixel_bytes() const { return channel_count(layout) * sample_bytes(layout); }
};

//! A copy converted to 8-bit RGB: alpha dropped, grey spread, deep samples reduced to 8 bits.
Image to_rgb8(const Image& image);
//! A copy converted to 8-bit RGBA (an opaque alpha where the source has none).
Image to_rgba8(const Image& image);

}  // namespace tesvani::image_ops
