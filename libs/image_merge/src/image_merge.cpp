/*
 * Creates blank pictures, converts them to RGBA and maps error kinds to their message text, with
 * pixel bytes packed tightly and no row padding.
 */
#include "image_merge/image_merge.h"

namespace tesvani::image_merge {

Picture Picture::blank(std::uint32_t width, std::uint32_t height, std::uint32_t channels) {
    Picture picture;
    picture.width = width;
    picture.height = height;
    picture.channels = channels;
    // The cast widens the product to size_t before it is multiplied. Four channels start as
    // transparent black, other counts as opaque white.
    picture.data.assign(static_cast<std::size_t>(width) * height * channels, channels == 4 ? 0 : 255);
    return picture;
}

Picture Picture::to_rgba() const {
    // A picture that is not RGBA is read as three bytes per pixel, so it must be RGB.
    if (channels == 4) return *this;
    Picture out;
    out.width = width;
    out.height = height;
    out.channels = 4;
    const std::size_t pixels = static_cast<std::size_t>(width) * height;
    out.data.resize(pixels * 4);
    for (std::size_t i = 0; i < pixels; ++i) {
        out.data[i * 4] = data[i * 3];
        out.data[i * 4 + 1] = data[i * 3 + 1];
        out.data[i * 4 + 2] = data[i * 3 + 2];
        out.data[i * 4 + 3] = 255;
    }
    return out;
}

std::string GridError::message() const {
    switch (kind_) {
        case Kind::NoImages: return "必须指定至少一张图片";
        case Kind::NoColumns: return "必须指定列数";
        case Kind::OpenError: return "open image error";
        case Kind::SizeError: return "Width and height must be greater than 0";
        case Kind::ResizeError: return "resize image error";
    }
    // Reached only by a value outside the enumerators.
    return "resize image error";
}

}  // namespace tesvani::image_merge
