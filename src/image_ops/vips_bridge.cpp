/*
 * Carries pictures between libvips and the decoded Image type, in both directions. `load` opens
 * bytes, `normalise` appends conversions until the samples match a pixel layout, and `to_image`
 * runs that pipeline into an Image; `borrow` goes the other way and wraps an Image for libvips.
 * Pixels are computed late, so a damaged picture can open without error and fail only when its
 * rows are written or read. Failures inside `normalise`, `to_image` and `load` come back as
 * results, whereas `borrow` catches nothing and lets a VError reach its caller.
 */
#include "image_ops/vips_bridge.h"

#include "image_ops/decode.h"
#include "image_ops/init.h"

#include <glib.h>

#include <cstring>

namespace tesvani::image_ops::vips_bridge {

utils::Result<void> ready() { return image_ops::init(); }

utils::Error error_of(const vips::VError& error) {
    std::string text = error.what();
    // libvips appends to this buffer, so text left behind would turn up in the next failure's
    // message.
    vips_error_clear();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return utils::Error(std::move(text));
}

// Each step wraps the image in a further operation, and the order matters: later steps count bands
// and test formats that earlier ones change.
utils::Result<Normalised> normalise(vips::VImage image) {
    try {
        const VipsInterpretation interpretation = image.interpretation();
        if (interpretation == VIPS_INTERPRETATION_CMYK || interpretation == VIPS_INTERPRETATION_LAB ||
            interpretation == VIPS_INTERPRETATION_LABS || interpretation == VIPS_INTERPRETATION_LCH ||
            interpretation == VIPS_INTERPRETATION_XYZ || interpretation == VIPS_INTERPRETATION_YXY ||
            interpretation == VIPS_INTERPRETATION_HSV || interpretation == VIPS_INTERPRETATION_scRGB) {
            // Only 16-bit samples keep their depth here: a 16-bit CMYK picture becomes RGB16,
            // while an 8-bit CMYK or a float Lab one becomes 8-bit sRGB.
            image = image.colourspace(image.format() == VIPS_FORMAT_USHORT ? VIPS_INTERPRETATION_RGB16
                                                                           : VIPS_INTERPRETATION_sRGB);
        }
        // Cut only after the colour conversion: CMYK with alpha has five bands, and cutting first
        // would drop the alpha.
        if (image.bands() > 4) image = image.extract_band(0, vips::VImage::option()->set("n", 4));
        switch (image.format()) {
            case VIPS_FORMAT_UCHAR:
            case VIPS_FORMAT_USHORT:
            case VIPS_FORMAT_FLOAT: break;
            case VIPS_FORMAT_CHAR: image = image.cast(VIPS_FORMAT_UCHAR); break;
            case VIPS_FORMAT_DOUBLE: image = image.cast(VIPS_FORMAT_FLOAT); break;
            // The remaining formats, such as signed or 32-bit integers, are clipped to the 16-bit
            // range by the cast: -5 becomes 0 and 70000 becomes 65535.
            default: image = image.cast(VIPS_FORMAT_USHORT); break;
        }
        const int bands = image.bands();
        const VipsBandFormat format = image.format();
        // Float grey has no layout of its own: spread it to RGB.
        if (format == VIPS_FORMAT_FLOAT && bands <= 2) {
            vips::VImage grey = image.extract_band(0);
            vips::VImage rgb = grey.bandjoin({grey, grey});
            // Grey with alpha ends up with four bands and plain grey with three, so the float
            // layout choice below only has to tell four from three.
            image = bands == 2 ? rgb.bandjoin(image.extract_band(1)) : rgb;
        }
        Normalised out{image};
        const int out_bands = image.bands();
        if (format == VIPS_FORMAT_UCHAR) {
            constexpr PixelLayout layouts[] = {PixelLayout::L8, PixelLayout::La8, PixelLayout::Rgb8, PixelLayout::Rgba8};
            // The cut above leaves at most four bands, which keeps the index inside the table: 3
            // bands pick entry 2, Rgb8.
            out.layout = layouts[out_bands - 1];
        } else if (format == VIPS_FORMAT_USHORT) {
            constexpr PixelLayout layouts[] = {PixelLayout::L16, PixelLayout::La16, PixelLayout::Rgb16, PixelLayout::Rgba16};
            out.layout = layouts[out_bands - 1];
        } else {
            out.layout = out_bands == 4 ? PixelLayout::Rgba32F : PixelLayout::Rgb32F;
        }
        return out;
    } catch (const vips::VError& error) {
        return error_of(error);
    }
}

utils::Result<Image> to_image(vips::VImage image) {
    auto normalised = normalise(std::move(image));
    if (!normalised) return std::move(normalised).error();
    Image out;
    out.width = static_cast<std::uint32_t>(normalised->image.width());
    out.height = static_cast<std::uint32_t>(normalised->image.height());
    out.layout = normalised->layout;
    // Decoded straight into the image's own buffer: no second copy of the picture.
    out.data.resize(VIPS_IMAGE_SIZEOF_IMAGE(normalised->image.get_image()));
    // The target writes into `out.data` without owning it, so the vector must not be resized until
    // the target is released. A 100 x 50 picture in Rgb16 needs 100 * 6 * 50 = 30000 bytes.
    VipsImage* target = vips_image_new_from_memory(out.data.data(), out.data.size(), normalised->image.width(),
                                                   normalised->image.height(), normalised->image.bands(),
                                                   normalised->image.format());
    if (!target) return error_of(vips::VError());
    const int failed = vips_image_write(normalised->image.get_image(), target);
    // Released before the check so that success and failure both drop it; the pixels stay in
    // `out.data`.
    g_object_unref(target);
    if (failed) return error_of(vips::VError());
    return out;
}

utils::Result<vips::VImage> load(std::span<const std::uint8_t> bytes) {
    if (auto set_up = ready(); !set_up) return std::move(set_up).error();
    try {
        // Sequential access allows a single pass downwards, so an image from here can go through
        // `to_image` or `each_row` once, not both.
        vips::VImage image = vips::VImage::new_from_buffer(
            bytes.data(), bytes.size(), "",
            vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_ERROR));
        // With several worker threads libvips can lose a loader error raised in one of them and
        // hand back a half-grey picture; one thread makes a truncated file fail every time.
        image.set(VIPS_META_CONCURRENCY, 1);
        // Loading read the header only: a picture too large to hold is refused before its
        // pixels are decoded. An animation loads its first frame only.
        if (auto checked = check_declared_size(std::uint64_t(image.width()), std::uint64_t(image.height())); !checked) {
            return std::move(checked).error();
        }
        return image;
    } catch (const vips::VError& error) {
        return error_of(error);
    }
}

vips::VImage borrow(const Image& image) {
    static constexpr VipsBandFormat formats[] = {VIPS_FORMAT_UCHAR, VIPS_FORMAT_USHORT, VIPS_FORMAT_FLOAT};
    const std::uint32_t bytes = sample_bytes(image.layout);
    // The sample width alone picks the format: 1 byte gives UCHAR, 2 give USHORT, anything wider
    // FLOAT.
    const VipsBandFormat format = formats[bytes == 1 ? 0 : bytes == 2 ? 1 : 2];
    vips::VImage out = vips::VImage::new_from_memory(const_cast<std::uint8_t*>(image.data.data()), image.data.size(),
                                                     static_cast<int>(image.width), static_cast<int>(image.height),
                                                     static_cast<int>(channel_count(image.layout)), format);
    return out;
}

}  // namespace tesvani::image_ops::vips_bridge
