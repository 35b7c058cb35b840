/*
 * Encodes a picture as PNG, JPEG, ICO or AVIF bytes in memory. PNG and JPEG go through
 * `vips_save`, PNG after lossless reductions and JPEG with `baseline_jpeg` as a second try. ICO
 * wraps a PNG from `encode_png_plain` in a small directory, while AVIF drives libheif directly.
 * Where the code below walks pixels itself, it relies on a fixed number of bytes per pixel, so the
 * layout is checked or converted first.
 */
#include "image_ops/fmt/encoders.h"

#include "image_ops/fmt/baseline_jpeg.h"
#include "image_ops/fmt/vips_save.h"

#include <fmt/core.h>
#include <image_merge/resample.h>
#include <libheif/heif.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace tesvani::image_ops::fmt {
namespace {

// The lossless reductions an optimiser makes: transparent pixels lose their colour, an opaque
// alpha channel is dropped, and equal channels become grey.
Image reduce(Image rgba) {
    bool opaque = true;
    bool grey = true;
    const std::size_t pixels = static_cast<std::size_t>(rgba.width) * rgba.height;
    for (std::size_t i = 0; i < pixels; ++i) {
        std::uint8_t* p = rgba.data.data() + i * 4;
        // This must come before the grey test, so that a hidden colour doesn't count. A pixel
        // (200, 10, 10, 0) becomes all zeros: it rules out opaque but leaves grey possible.
        if (p[3] == 0) p[0] = p[1] = p[2] = 0;
        opaque = opaque && p[3] == 255;
        grey = grey && p[0] == p[1] && p[1] == p[2];
    }
    // Grey and opaque gives 1, grey with alpha 2, opaque colour 3; less one, that is the index
    // into `layouts`. With 4 nothing can be dropped, and the picture goes back with only its
    // transparent pixels cleared.
    const std::uint32_t channels = (grey ? 1u : 3u) + (opaque ? 0u : 1u);
    if (channels == 4) return rgba;
    Image out;
    out.width = rgba.width;
    out.height = rgba.height;
    constexpr PixelLayout layouts[] = {PixelLayout::L8, PixelLayout::La8, PixelLayout::Rgb8};
    out.layout = layouts[channels - 1];
    out.data.resize(pixels * channels);
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint8_t* p = rgba.data.data() + i * 4;
        std::uint8_t* d = out.data.data() + i * channels;
        if (grey) {
            d[0] = p[0];
            if (!opaque) d[1] = p[3];
        } else {
            std::memcpy(d, p, 3);
        }
    }
    return out;
}

}  // namespace

// Hands the picture over in the layout it has, without the reductions of `encode_png`.
// `encode_ico` depends on this: its RGBA frame isn't narrowed, in keeping with the 32 bits per
// pixel its entry declares.
utils::Result<Bytes> encode_png_plain(const Image& image) {
    return vips_save(image, ".png", vips::VImage::option()->set("compression", 6)->set("strip", true));
}

namespace {

// Whether an 8-bit RGB image has a pixel whose channels differ (the reductions then leave it as
// it is).
bool has_colour(const Image& image) {
    // Reads three bytes per pixel, so the caller must test the layout first. The scan stops at the
    // first coloured pixel; only a grey picture is read to its end.
    const std::size_t pixels = static_cast<std::size_t>(image.width) * image.height;
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint8_t* p = image.data.data() + i * 3;
        if (p[0] != p[1] || p[1] != p[2]) return true;
    }
    return false;
}

}  // namespace

utils::Result<Bytes> encode_png(const Image& image) {
    // A colour RGB picture is encoded as it is: no copy of a picture that may be large.
    const bool as_is = image.layout == PixelLayout::Rgb8 && has_colour(image);
    // A grey RGB picture takes this path too and shrinks to one channel. The result needs a name
    // of its own because `encoded` refers to it until the last save.
    const Image reduced = as_is ? Image{} : reduce(to_rgba8(image));
    const Image& encoded = as_is ? image : reduced;
    // Compression level 5 with each row filter strategy; the smallest result wins.
    constexpr int filters[] = {VIPS_FOREIGN_PNG_FILTER_NONE, VIPS_FOREIGN_PNG_FILTER_ALL};
    std::optional<Bytes> best;
    for (int filter : filters) {
        // A failure with either filter ends the call, even if the other one gave a result. On
        // equal sizes the earlier result stays.
        auto bytes = vips_save(encoded, ".png",
                               vips::VImage::option()->set("compression", 5)->set("filter", filter)->set("strip", true));
        if (!bytes) return bytes;
        if (!best || bytes->size() < best->size()) best = std::move(*bytes);
    }
    // The filter list isn't empty and failures have returned by now, so `best` holds a value.
    return std::move(*best);
}

utils::Result<Bytes> encode_jpeg(const Image& image, std::uint8_t quality) {
    const bool as_is = image.layout == PixelLayout::Rgb8;
    // An RGB picture is used in place, and `converted` stays empty. Both encoders below get the
    // same pixels.
    const Image converted = as_is ? Image{} : to_rgb8(image);
    const Image& rgb = as_is ? image : converted;
    // The plain libjpeg settings: 4:2:0 chroma, standard tables, no Huffman optimisation.
    auto primary = vips_save(rgb, ".jpg",
                             vips::VImage::option()
                                 ->set("Q", static_cast<int>(quality))
                                 ->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_ON)
                                 ->set("strip", true));
    if (primary) return primary;
    // libjpeg's refusal is not reported: the second encoder's answer stands.
    return baseline_jpeg::encode(rgb, quality);
}

utils::Result<Bytes> encode_ico(const Image& image) {
    Image frame = to_rgba8(image);
    // Only the width sets off the shrinking, and the height follows in proportion, rounded down:
    // 1024 x 512 becomes 256 x 128. A picture of 300 x 900 becomes 256 x 768 and is refused by the
    // height check below.
    if (frame.width > 256) {
        const std::uint32_t height = frame.height * 256u / frame.width;
        auto pixels = image_merge::resample::resample(frame.data.data(), frame.width, frame.height, 4, 256, height,
                                                      image_merge::resample::Filter::Lanczos3,
                                                      image_merge::resample::Support::Widened);
        if (!pixels) return utils::Error(::fmt::format("cannot allocate a 256x{} image", height));
        frame.width = 256;
        frame.height = height;
        frame.data = std::move(*pixels);
    }
    auto png = encode_png_plain(frame);
    if (!png) return png;
    if (frame.width < 1 || frame.width > 256) {
        return utils::Error(::fmt::format("the image width must be `1..=256`, instead width {} was provided",
                                          frame.width));
    }
    if (frame.height < 1 || frame.height > 256) {
        return utils::Error(::fmt::format("the image height must be `1..=256`, instead height {} was provided",
                                          frame.height));
    }
    Bytes out;
    // ICO stores its numbers low byte first, the reverse of JPEG.
    const auto put16 = [&](std::uint16_t v) {
        out.push_back(static_cast<std::uint8_t>(v));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    const auto put32 = [&](std::uint32_t v) {
        put16(static_cast<std::uint16_t>(v));
        put16(static_cast<std::uint16_t>(v >> 16));
    };
    // The file header: a reserved zero, type 1 for an icon, and one picture.
    put16(0);
    put16(1);
    put16(1);
    // The entry has one byte per side, so 256 doesn't fit and is written as 0. The checks above
    // make sure that 0 can't mean anything else.
    out.push_back(static_cast<std::uint8_t>(frame.width == 256 ? 0 : frame.width));
    out.push_back(static_cast<std::uint8_t>(frame.height == 256 ? 0 : frame.height));
    out.push_back(0);
    out.push_back(0);
    put16(0);
    put16(32);
    put32(static_cast<std::uint32_t>(png->size()));
    // The PNG starts right after the 6-byte header and this single 16-byte entry. A second entry
    // or another field would move this offset.
    put32(22);
    out.insert(out.end(), png->begin(), png->end());
    return out;
}

std::uint8_t alpha_quality(std::uint8_t quality) {
    const int q = quality;
    // The two bounds meet at 64, where both give 82. Below that the second is the smaller, so 50
    // gives 64 and 0 gives 2; above it the first is, so 80 gives 90 and 100 gives 100.
    return static_cast<std::uint8_t>(std::min((q + 100) / 2, q + q / 4 + 2));
}

utils::Result<Bytes> encode_avif(const Image& image, std::uint8_t quality) {
    return encode_avif(image, quality, alpha_quality(quality));
}

// Through libheif itself: libvips sets no quality of its own for the alpha plane.
utils::Result<Bytes> encode_avif(const Image& image, std::uint8_t quality, std::uint8_t alpha) {
    // The limit also lets both sides fit the `int` that libheif takes.
    if (image.width == 0 || image.height == 0 || image.width > 65536 || image.height > 65536) {
        return utils::Error(::fmt::format("cannot encode an image of {}x{} pixels as AVIF", image.width, image.height));
    }
    const Image rgba = to_rgba8(image);
    const auto fail = [](const heif_error& e) { return utils::Error(::fmt::format("AVIF encoder: {}", e.message)); };
    // The owners are declared in order of creation, so on each return the picture and the encoder
    // are released before the context.
    std::unique_ptr<heif_context, decltype(&heif_context_free)> context(heif_context_alloc(), &heif_context_free);
    if (!context) return utils::Error("AVIF encoder: out of memory");
    heif_encoder* raw_encoder = nullptr;
    if (auto e = heif_context_get_encoder_for_format(context.get(), heif_compression_AV1, &raw_encoder); e.code != heif_error_Ok) {
        return fail(e);
    }
    std::unique_ptr<heif_encoder, decltype(&heif_encoder_release)> encoder(raw_encoder, &heif_encoder_release);
    heif_encoder_set_lossy_quality(encoder.get(), quality);
    // Unknown to an encoder: it keeps its own default for that setting.
    (void)heif_encoder_set_parameter_integer(encoder.get(), "alpha-quality", alpha);
    (void)heif_encoder_set_parameter_integer(encoder.get(), "speed", 6);
    heif_image* raw_image = nullptr;
    const int w = static_cast<int>(rgba.width), h = static_cast<int>(rgba.height);
    if (auto e = heif_image_create(w, h, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, &raw_image); e.code != heif_error_Ok) {
        return fail(e);
    }
    std::unique_ptr<heif_image, decltype(&heif_image_release)> picture(raw_image, &heif_image_release);
    // One interleaved plane of 8 bits per channel. It has to exist before its memory can be asked
    // for below.
    if (auto e = heif_image_add_plane(picture.get(), heif_channel_interleaved, w, h, 8); e.code != heif_error_Ok) {
        return fail(e);
    }
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(picture.get(), heif_channel_interleaved, &stride);
    // libheif chooses the stride, which may be longer than the w x 4 bytes of a row, so the rows
    // are copied one by one.
    for (int y = 0; y < h; ++y) {
        std::memcpy(plane + static_cast<std::size_t>(y) * stride, rgba.data.data() + static_cast<std::size_t>(y) * w * 4,
                    static_cast<std::size_t>(w) * 4);
    }
    // The encoder's settings and the pixels must be complete by now. The null arguments mean
    // default options and no handle to the encoded image.
    if (auto e = heif_context_encode_image(context.get(), picture.get(), encoder.get(), nullptr, nullptr);
        e.code != heif_error_Ok) {
        return fail(e);
    }
    Bytes out;
    // libheif calls back through a plain C function pointer, so the lambda can't capture anything;
    // the unary plus turns it into that pointer. The output buffer arrives through `user` instead,
    // which is the `&out` passed to `heif_context_write`.
    heif_writer writer{1, +[](heif_context*, const void* data, std::size_t size, void* user) {
                           auto* bytes = static_cast<Bytes*>(user);
                           const auto* begin = static_cast<const std::uint8_t*>(data);
                           bytes->insert(bytes->end(), begin, begin + size);
                           return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
                       }};
    if (auto e = heif_context_write(context.get(), &writer, &out); e.code != heif_error_Ok) return fail(e);
    return out;
}

}  // namespace tesvani::image_ops::fmt
