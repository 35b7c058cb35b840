/*
 * Encodes 8-bit RGB or RGBA pixels to WebP in memory. The input is checked first, then the
 * settings; after that the pixels are imported into a picture whose output goes to a memory
 * writer. One object owns both and frees them on every way out. An optional callback can end the
 * encode early, and images in other layouts have to be converted beforehand with the helper at the
 * end.
 */
#include "image_ops/fmt/webp.h"

#include <webp/encode.h>

#include <fmt/core.h>

#include <algorithm>
#include <limits>

namespace tesvani::image_ops::fmt::webp {
namespace {

// Owns what one encode allocates inside libwebp.
struct Encoding {
    // Zeroed from the start, so the destructor can free it even when WebPPictureInit fails.
    WebPPicture picture{};
    WebPMemoryWriter writer{};
    Encoding() { WebPMemoryWriterInit(&writer); }
    ~Encoding() {
        WebPPictureFree(&picture);
        WebPMemoryWriterClear(&writer);
    }
    // A copy would free the same buffers twice.
    Encoding(const Encoding&) = delete;
    Encoding& operator=(const Encoding&) = delete;
};

}  // namespace

// libwebp itself rather than through libvips: a thumbnail's encode is small, and the save
// operation's set-up cost as much as the encode.
utils::Result<std::vector<std::uint8_t>> image_convert(const Image& image, std::uint8_t quality,
                                                       const std::function<bool()>& stop) {
    if (image.layout != PixelLayout::Rgb8 && image.layout != PixelLayout::Rgba8) {
        return utils::Error("Unimplemented");
    }
    if (image.width == 0 || image.height == 0 || image.width > WEBP_MAX_DIMENSION ||
        image.height > WEBP_MAX_DIMENSION) {
        return utils::Error(::fmt::format("cannot encode an image of {}x{} pixels as WebP", image.width, image.height));
    }
    const bool alpha = image.layout == PixelLayout::Rgba8;
    const std::size_t stride = std::size_t{image.width} * (alpha ? 4 : 3);
    // Rows are packed without padding: 100x50 RGB needs 300 * 50 = 15000 bytes, and extra bytes
    // are ignored. The stride must also fit the int that the import takes.
    if (image.data.size() < stride * image.height || stride > std::numeric_limits<int>::max()) {
        return utils::Error("the pixel buffer is shorter than the image");
    }
    const int q = std::clamp<int>(quality, 10, 100);
    WebPConfig config;
    if (!WebPConfigInit(&config)) return utils::Error("libwebp version mismatch");
    // Quality 100 is lossless, at the lossless coder's middle effort.
    config.lossless = q == 100 ? 1 : 0;
    // In lossless mode libwebp reads this field as effort, not fidelity, so the caller's 100 is
    // not passed on.
    config.quality = q == 100 ? 75.0F : static_cast<float>(q);
    config.alpha_compression = q == 100 ? 0 : 1;
    if (!WebPValidateConfig(&config)) return utils::Error("invalid WebP settings");

    Encoding encoding;
    if (!WebPPictureInit(&encoding.picture)) return utils::Error("libwebp version mismatch");
    // Has to be set before the import, which keeps ARGB or converts to YUV according to it.
    encoding.picture.use_argb = config.lossless;
    encoding.picture.width = static_cast<int>(image.width);
    encoding.picture.height = static_cast<int>(image.height);
    const int row = static_cast<int>(stride);
    const int imported = alpha ? WebPPictureImportRGBA(&encoding.picture, image.data.data(), row)
                               : WebPPictureImportRGB(&encoding.picture, image.data.data(), row);
    if (!imported) return utils::Error("out of memory importing the picture into the WebP encoder");
    // Set after WebPPictureInit, which resets these fields.
    encoding.picture.writer = WebPMemoryWrite;
    encoding.picture.custom_ptr = &encoding.writer;
    if (stop) {
        // A large lossless encode takes minutes; the hook lets its caller end it part-way.
        encoding.picture.user_data = const_cast<std::function<bool()>*>(&stop);
        // libwebp aborts when the hook returns 0, so a true from `stop` is inverted.
        encoding.picture.progress_hook = +[](int, const WebPPicture* picture) -> int {
            return (*static_cast<const std::function<bool()>*>(picture->user_data))() ? 0 : 1;
        };
    }
    if (!WebPEncode(&config, &encoding.picture)) {
        if (encoding.picture.error_code == VP8_ENC_ERROR_USER_ABORT) return utils::Error("stopped");
        return utils::Error(::fmt::format("WebP encoding failed (libwebp error {})",
                                          static_cast<int>(encoding.picture.error_code)));
    }
    // Copied out because the writer's memory is freed when `encoding` goes out of scope.
    return std::vector<std::uint8_t>(encoding.writer.mem, encoding.writer.mem + encoding.writer.size);
}

Image encodable(Image image) {
    if (image.layout == PixelLayout::Rgb8 || image.layout == PixelLayout::Rgba8) return image;
    return to_rgb8(image);
}

}  // namespace tesvani::image_ops::fmt::webp
