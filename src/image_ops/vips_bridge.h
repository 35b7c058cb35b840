#pragma once

// Private to image_ops: the meeting point with libvips. Include only from image_ops .cpp files.
#include "image_ops/image.h"
#include "utils/error.h"

#include <vips/vips8>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace tesvani::image_ops::vips_bridge {

//! Sets up the image libraries once (`image_ops::init`), so that no caller meets libvips unset.
//! `load` calls it; code that calls libvips in another way calls it first.
utils::Result<void> ready();

//! The message of a caught libvips error; clears libvips's process-wide error buffer.
utils::Error error_of(const vips::VError& error);

//! A libvips image brought to the samples a decoded image holds, and their layout.
struct Normalised {
    vips::VImage image;
    PixelLayout layout = PixelLayout::Rgb8;
};
//! Converts colour spaces other than RGB or grey to sRGB (RGB16 for 16-bit), keeps four bands
//! at most and casts to 8-bit, 16-bit or float samples (float grey spread to RGB). Lazy: no
//! pixel is computed.
utils::Result<Normalised> normalise(vips::VImage image);
//! Decodes a libvips image into a decoded image, keeping its sample depth where a layout has it.
utils::Result<Image> to_image(vips::VImage image);
//! Computes the rows of a normalised image top to bottom, a few at a time on the calling thread,
//! and hands each to `row` (width x pixel bytes); the picture is never held whole. Fails with
//! the decoder's error.
template <typename F>
utils::Result<void> each_row(const Normalised& normalised, F&& row);
//! Opens image bytes with libvips for one pass from top to bottom, refusing a picture over the
//! decode bound from its header. The bytes must outlive the image.
utils::Result<vips::VImage> load(std::span<const std::uint8_t> bytes);

//! Wraps a decoded image as a libvips image; the image must outlive the returned one. Call
//! `ready` first.
vips::VImage borrow(const Image& image);

namespace detail {
// Rows of a strip at a time: small enough to stay in the cache while they are used.
constexpr int STRIP_ROWS = 16;
struct RegionFree {
    void operator()(VipsRegion* region) const { g_object_unref(region); }
};
}  // namespace detail

template <typename F>
utils::Result<void> each_row(const Normalised& normalised, F&& row) {
    VipsImage* image = normalised.image.get_image();
    const std::unique_ptr<VipsRegion, detail::RegionFree> region(vips_region_new(image));
    if (!region) return utils::Error("cannot read the picture's rows");
    const int width = normalised.image.width();
    const int height = normalised.image.height();
    for (int top = 0; top < height; top += detail::STRIP_ROWS) {
        VipsRect strip{0, top, width, std::min(detail::STRIP_ROWS, height - top)};
        if (vips_region_prepare(region.get(), &strip) != 0) return error_of(vips::VError());
        for (int y = top; y < top + strip.height; ++y) {
            row(reinterpret_cast<const std::uint8_t*>(VIPS_REGION_ADDR(region.get(), 0, y)));
        }
    }
    return utils::ok();
}

}  // namespace tesvani::image_ops::vips_bridge
