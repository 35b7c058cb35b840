/*
 * Turns a picture by one of the eight EXIF orientations, copying each pixel once into a new
 * buffer. The orientation is first reduced to a start offset and two signed byte steps, and a
 * single loop then serves every case by adding them up. Both buffers hold rows packed without
 * padding, which the offsets depend on.
 */
#include "image_ops/orientation.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace tesvani::image_ops {
namespace {

// Where the source pixel (x, y) lands: every orientation is a move by whole pixels along each
// source axis, so the target offset is origin + x * step_x + y * step_y.
struct Steps {
    std::ptrdiff_t origin = 0;
    std::ptrdiff_t x = 0;
    std::ptrdiff_t y = 0;
};

// Finds the steps by mapping (0,0), (1,0) and (0,1) and subtracting. For orientation 6 with a 4x3
// picture of 3-byte pixels, the target stride is 9 and those points land at 6, 15 and 3, so origin
// is 6, x is 9 and y is -3. Steps may be negative, hence the signed type.
Steps steps_of(std::uint32_t orientation, std::uint32_t w, std::uint32_t h, std::size_t bpp) {
    const bool swap = orientation >= 5;
    const std::ptrdiff_t out_stride = static_cast<std::ptrdiff_t>(swap ? h : w) * static_cast<std::ptrdiff_t>(bpp);
    const auto at = [&](std::ptrdiff_t x, std::ptrdiff_t y) {
        std::ptrdiff_t dx = x, dy = y;
        const std::ptrdiff_t W = w, H = h;
        switch (orientation) {
            case 2: dx = W - 1 - x; break;
            case 3: dx = W - 1 - x; dy = H - 1 - y; break;
            case 4: dy = H - 1 - y; break;
            case 5: dx = y; dy = x; break;
            case 6: dx = H - 1 - y; dy = x; break;
            case 7: dx = H - 1 - y; dy = W - 1 - x; break;
            case 8: dx = y; dy = W - 1 - x; break;
        }
        return dy * out_stride + dx * static_cast<std::ptrdiff_t>(bpp);
    };
    const std::ptrdiff_t origin = at(0, 0);
    return {origin, at(1, 0) - origin, at(0, 1) - origin};
}

// Square tiles, so that a turn by a quarter writes few target rows at a time.
constexpr std::uint32_t TILE = 64;

// A nonzero `B` fixes the copy size at compile time; 0 falls back to `bpp`. `out` must already
// have its full size and must not share the buffer of `image`.
template <std::size_t B>
void move_pixels(const Image& image, Image& out, const Steps& steps, std::size_t bpp) {
    const std::size_t size = B ? B : bpp;
    const std::uint32_t w = image.width;
    const std::uint32_t h = image.height;
    for (std::uint32_t ty = 0; ty < h; ty += TILE) {
        for (std::uint32_t tx = 0; tx < w; tx += TILE) {
            const std::uint32_t x_end = std::min(w, tx + TILE);
            for (std::uint32_t y = ty; y < std::min(h, ty + TILE); ++y) {
                const std::uint8_t* src = image.data.data() + (static_cast<std::size_t>(y) * w + tx) * size;
                // Computed afresh for each row of a tile, as the inner loop leaves it past the
                // tile's edge.
                std::ptrdiff_t at = steps.origin + static_cast<std::ptrdiff_t>(y) * steps.y +
                                    static_cast<std::ptrdiff_t>(tx) * steps.x;
                for (std::uint32_t x = tx; x < x_end; ++x, src += size, at += steps.x) {
                    std::memcpy(out.data.data() + at, src, size);
                }
            }
        }
    }
}

}  // namespace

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
    // Turning only rearranges pixels, so the byte count stays the same even when the sides swap.
    out.data.resize(image.data.size());
    if (w == 0 || h == 0) return out;
    const Steps steps = steps_of(orientation, w, h, bpp);
    switch (bpp) {
        case 1: move_pixels<1>(image, out, steps, bpp); break;
        case 2: move_pixels<2>(image, out, steps, bpp); break;
        case 3: move_pixels<3>(image, out, steps, bpp); break;
        case 4: move_pixels<4>(image, out, steps, bpp); break;
        case 6: move_pixels<6>(image, out, steps, bpp); break;
        case 8: move_pixels<8>(image, out, steps, bpp); break;
        default: move_pixels<0>(image, out, steps, bpp); break;
    }
    return out;
}

}  // namespace tesvani::image_ops
