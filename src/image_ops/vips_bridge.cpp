#include "image_ops/vips_bridge.h"

#include <glib.h>

#include <cstring>

namespace tesvani::image_ops::vips_bridge {

utils::Error error_of(const vips::VError& error) {
    std::string text = error.what();
    vips_error_clear();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return utils::Error(std::move(text));
}

utils::Result<Image> to_image(vips::VImage image) {
    try {
        const VipsInterpretation interpretation = image.interpretation();
        if (interpretation == VIPS_INTERPRETATION_CMYK || interpretation == VIPS_INTERPRETATION_LAB ||
            interpretation == VIPS_INTERPRETATION_LABS || interpretation == VIPS_INTERPRETATION_LCH ||
            interpretation == VIPS_INTERPRETATION_XYZ || interpretation == VIPS_INTERPRETATION_YXY ||
            interpretation == VIPS_INTERPRETATION_HSV || interpretation == VIPS_INTERPRETATION_scRGB) {
            image = image.colourspace(image.format() == VIPS_FORMAT_USHORT ? VIPS_INTERPRETATION_RGB16
                                                                           : VIPS_INTERPRETATION_sRGB);
        }
        if (image.bands() > 4) image = image.extract_band(0, vips::VImage::option()->set("n", 4));
        switch (image.format()) {
            case VIPS_FORMAT_UCHAR:
            case VIPS_FORMAT_USHORT:
            case VIPS_FORMAT_FLOAT: break;
            case VIPS_FORMAT_CHAR: image = image.cast(VIPS_FORMAT_UCHAR); break;
            case VIPS_FORMAT_DOUBLE: image = image.cast(VIPS_FORMAT_FLOAT); break;
            default: image = image.cast(VIPS_FORMAT_USHORT); break;
        }
        const int bands = image.bands();
        const VipsBandFormat format = image.format();
        // Float grey has no layout of its own: spread it to RGB.
        if (format == VIPS_FORMAT_FLOAT && bands <= 2) {
            vips::VImage grey = image.extract_band(0);
            vips::VImage rgb = grey.bandjoin({grey, grey});
            image = bands == 2 ? rgb.bandjoin(image.extract_band(1)) : rgb;
        }
        Image out;
        out.width = static_cast<std::uint32_t>(image.width());
        out.height = static_cast<std::uint32_t>(image.height());
        const int out_bands = image.bands();
        if (format == VIPS_FORMAT_UCHAR) {
            constexpr PixelLayout layouts[] = {PixelLayout::L8, PixelLayout::La8, PixelLayout::Rgb8, PixelLayout::Rgba8};
            out.layout = layouts[out_bands - 1];
        } else if (format == VIPS_FORMAT_USHORT) {
            constexpr PixelLayout layouts[] = {PixelLayout::L16, PixelLayout::La16, PixelLayout::Rgb16, PixelLayout::Rgba16};
            out.layout = layouts[out_bands - 1];
        } else {
            out.layout = out_bands == 4 ? PixelLayout::Rgba32F : PixelLayout::Rgb32F;
        }
        size_t size = 0;
        void* memory = image.write_to_memory(&size);
        out.data.assign(static_cast<std::uint8_t*>(memory), static_cast<std::uint8_t*>(memory) + size);
        g_free(memory);
        return out;
    } catch (const vips::VError& error) {
        return error_of(error);
    }
}

vips::VImage borrow(const Image& image) {
    static constexpr VipsBandFormat formats[] = {VIPS_FORMAT_UCHAR, VIPS_FORMAT_USHORT, VIPS_FORMAT_FLOAT};
    const std::uint32_t bytes = sample_bytes(image.layout);
    const VipsBandFormat format = formats[bytes == 1 ? 0 : bytes == 2 ? 1 : 2];
    vips::VImage out = vips::VImage::new_from_memory(const_cast<std::uint8_t*>(image.data.data()), image.data.size(),
                                                     static_cast<int>(image.width), static_cast<int>(image.height),
                                                     static_cast<int>(channel_count(image.layout)), format);
    return out;
}

}  // namespace tesvani::image_ops::vips_bridge
