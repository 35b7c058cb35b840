#include "image_ops/fmt/webp.h"

#include "image_ops/fmt/vips_save.h"

#include <algorithm>

namespace tesvani::image_ops::fmt::webp {

utils::Result<std::vector<std::uint8_t>> image_convert(const Image& image, std::uint8_t quality) {
    if (image.layout != PixelLayout::Rgb8 && image.layout != PixelLayout::Rgba8) {
        return utils::Error("Unimplemented");
    }
    const int q = std::clamp<int>(quality, 10, 100);
    // Quality 100 is lossless, at the lossless coder's middle effort.
    if (q == 100) {
        return vips_save(image, ".webp",
                         vips::VImage::option()->set("lossless", true)->set("Q", 75)->set("strip", true));
    }
    return vips_save(image, ".webp", vips::VImage::option()->set("lossless", false)->set("Q", q)->set("strip", true));
}

Image encodable(Image image) {
    if (image.layout == PixelLayout::Rgb8 || image.layout == PixelLayout::Rgba8) return image;
    return to_rgb8(image);
}

}  // namespace tesvani::image_ops::fmt::webp
