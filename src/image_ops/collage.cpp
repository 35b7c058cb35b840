#include "image_ops/collage.h"

#include "image_ops/open.h"

namespace tesvani::image_ops {

image_merge::Opener collage_opener() {
    return [](const std::string& path) -> image_merge::Expected<image_merge::Picture, std::string> {
        auto image = image_open(path);
        if (!image) return image.error().describe();
        // The collage works on 8-bit pictures; other layouts lose their alpha as its resizing would.
        Image eight = image->layout == PixelLayout::Rgba8 ? std::move(*image) : to_rgb8(*image);
        image_merge::Picture picture;
        picture.width = eight.width;
        picture.height = eight.height;
        picture.channels = eight.layout == PixelLayout::Rgba8 ? 4 : 3;
        picture.data = std::move(eight.data);
        return picture;
    };
}

}  // namespace tesvani::image_ops
