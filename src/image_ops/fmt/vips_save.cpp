/*
 * Wraps the pixels as a libvips image, saves it to memory and copies the bytes into a vector,
 * turning a libvips exception into an error result.
 */
#include "image_ops/fmt/vips_save.h"

#include "image_ops/vips_bridge.h"

#include <fmt/core.h>
#include <glib.h>

namespace tesvani::image_ops::fmt {

utils::Result<std::vector<std::uint8_t>> vips_save(const Image& image, const char* suffix, vips::VOption* options) {
    if (image.width == 0 || image.height == 0) {
        // The save call takes ownership of the options, so a return before it has to free them.
        delete options;
        return utils::Error(::fmt::format("cannot encode an image of {}x{} pixels", image.width, image.height));
    }
    if (auto set_up = vips_bridge::ready(); !set_up) {
        delete options;
        return std::move(set_up).error();
    }
    try {
        vips::VImage source = vips_bridge::borrow(image);
        const std::uint32_t channels = channel_count(image.layout);
        // Changes only the tag, not the pixels: one or two channels count as grey, three or four
        // as sRGB.
        source = source.copy(vips::VImage::option()->set(
            "interpretation", channels <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB));
        void* buffer = nullptr;
        size_t size = 0;
        source.write_to_buffer(suffix, &buffer, &size, options);
        std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + size);
        // libvips allocates the buffer with GLib, hence g_free.
        g_free(buffer);
        return out;
    } catch (const vips::VError& error) {
        return vips_bridge::error_of(error);
    }
}

}  // namespace tesvani::image_ops::fmt
