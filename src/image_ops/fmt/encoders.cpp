#include "image_ops/fmt/encoders.h"

#include "image_ops/fmt/vips_save.h"

#include <fmt/core.h>
#include <image_merge/resample.h>

#include <algorithm>
#include <cstring>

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
        if (p[3] == 0) p[0] = p[1] = p[2] = 0;
        opaque = opaque && p[3] == 255;
        grey = grey && p[0] == p[1] && p[1] == p[2];
    }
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

utils::Result<Bytes> encode_png_plain(const Image& image) {
    return vips_save(image, ".png", vips::VImage::option()->set("compression", 6)->set("strip", true));
}

utils::Result<Bytes> encode_png(const Image& image) {
    const Image reduced = reduce(to_rgba8(image));
    // Compression level 5 with each row filter strategy; the smallest result wins.
    constexpr int filters[] = {VIPS_FOREIGN_PNG_FILTER_NONE, VIPS_FOREIGN_PNG_FILTER_ALL};
    std::optional<Bytes> best;
    for (int filter : filters) {
        auto bytes = vips_save(reduced, ".png",
                               vips::VImage::option()->set("compression", 5)->set("filter", filter)->set("strip", true));
        if (!bytes) return bytes;
        if (!best || bytes->size() < best->size()) best = std::move(*bytes);
    }
    return std::move(*best);
}

utils::Result<Bytes> encode_jpeg(const Image& image, std::uint8_t quality) {
    // The plain libjpeg settings: 4:2:0 chroma, standard tables, no Huffman optimisation.
    return vips_save(to_rgb8(image), ".jpg",
                     vips::VImage::option()
                         ->set("Q", static_cast<int>(quality))
                         ->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_ON)
                         ->set("strip", true));
}

utils::Result<Bytes> encode_ico(const Image& image) {
    Image frame = to_rgba8(image);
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
    const auto put16 = [&](std::uint16_t v) {
        out.push_back(static_cast<std::uint8_t>(v));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    const auto put32 = [&](std::uint32_t v) {
        put16(static_cast<std::uint16_t>(v));
        put16(static_cast<std::uint16_t>(v >> 16));
    };
    put16(0);
    put16(1);
    put16(1);
    out.push_back(static_cast<std::uint8_t>(frame.width == 256 ? 0 : frame.width));
    out.push_back(static_cast<std::uint8_t>(frame.height == 256 ? 0 : frame.height));
    out.push_back(0);
    out.push_back(0);
    put16(0);
    put16(32);
    put32(static_cast<std::uint32_t>(png->size()));
    put32(22);
    out.insert(out.end(), png->begin(), png->end());
    return out;
}

utils::Result<Bytes> encode_avif(const Image& image, std::uint8_t quality) {
    // Encoder speed 6 is libvips effort 3 (effort = 9 - speed).
    return vips_save(to_rgba8(image), ".avif",
                     vips::VImage::option()
                         ->set("Q", static_cast<int>(quality))
                         ->set("compression", VIPS_FOREIGN_HEIF_COMPRESSION_AV1)
                         ->set("effort", 3)
                         ->set("strip", true));
}

}  // namespace tesvani::image_ops::fmt
