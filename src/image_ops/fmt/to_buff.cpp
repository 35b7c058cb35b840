/*
 * Picks an encoder by format number and returns its bytes or error unchanged.
 */
#include "image_ops/fmt/to_buff.h"

#include "image_ops/fmt/encoders.h"
#include "image_ops/fmt/webp.h"

namespace tesvani::image_ops::fmt {

utils::Result<std::vector<std::uint8_t>> to_buff(std::uint8_t format, const Image& image, std::uint8_t quality) {
    const std::uint8_t q = (quality >= 1 && quality <= 100) ? quality : 100;
    switch (static_cast<EncodeFormat>(format)) {
        case EncodeFormat::Png: return encode_png(image);
        // WebP gets the raw quality because it clamps for itself: 0 becomes 10 there, but 100 for
        // JPEG and AVIF.
        case EncodeFormat::WebP: return webp::image_convert(image, quality);
        case EncodeFormat::Ico: return encode_ico(image);
        case EncodeFormat::Avif: return encode_avif(image, q);
        default: return encode_jpeg(image, q);
    }
}

}  // namespace tesvani::image_ops::fmt
