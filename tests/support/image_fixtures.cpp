/*
 * Builds test pictures in memory and turns them into encoded bytes. gradient() and quadrants()
 * fill packed buffers row by row; encode() passes such a buffer to libvips and encode_qoi() to the
 * QOI library, and both copy the result into a vector before releasing the library's memory.
 * write_bytes() and read_bytes() carry such bytes to and from disk.
 */
#include "support/image_fixtures.h"

#include "image_ops/init.h"

#include <gtest/gtest.h>
#include <qoi.h>
#include <vips/vips8>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace tesvani::test {

void init_images() {
    // A failed assertion leaves only this function; the calling test is marked as failed but runs
    // on unless it checks for that.
    auto ready = image_ops::init();
    ASSERT_TRUE(ready) << ready.error().describe();
}

image_ops::Image gradient(std::uint32_t width, std::uint32_t height, image_ops::PixelLayout layout) {
    image_ops::Image image;
    image.width = width;
    image.height = height;
    image.layout = layout;
    const std::uint32_t channels = image_ops::channel_count(layout);
    const std::uint32_t bytes = image_ops::sample_bytes(layout);
    image.data.resize(static_cast<std::size_t>(width) * height * channels * bytes);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            for (std::uint32_t c = 0; c < channels; ++c) {
                // Each colour channel mixes x and y with other weights: pixel (10, 20) gives 70,
                // 60 and 50 of 255 for channels 0, 1 and 2. Sums wrap at 256, so large pictures
                // repeat values. The fourth of four channels is alpha and stays opaque.
                const double v = channels == 4 && c == 3 ? 1.0 : ((x * (c + 1) + y * (3 - c % 3)) % 256) / 255.0;
                // The sample index is scaled to bytes last: with width 100, three channels of 2
                // bytes, pixel (5, 2) and channel 1 it is (205 * 3 + 1) * 2 = 1232. The cast comes
                // first so that the product is computed in size_t.
                std::uint8_t* p = image.data.data() + ((static_cast<std::size_t>(y) * width + x) * channels + c) * bytes;
                if (bytes == 1) {
                    *p = static_cast<std::uint8_t>(v * 255.0);
                } else if (bytes == 2) {
                    // Wider samples are copied with memcpy because the buffer is an array of
                    // bytes, not of 16-bit or float objects.
                    const auto s = static_cast<std::uint16_t>(v * 65535.0);
                    std::memcpy(p, &s, 2);
                } else {
                    const auto f = static_cast<float>(v);
                    std::memcpy(p, &f, 4);
                }
            }
        }
    }
    return image;
}

image_ops::Image quadrants(std::uint32_t block_width, std::uint32_t block_height) {
    image_ops::Image image;
    image.width = 2 * block_width;
    image.height = 2 * block_height;
    image.layout = image_ops::PixelLayout::Rgb8;
    image.data.resize(static_cast<std::size_t>(image.width) * image.height * 3);
    const std::uint8_t colours[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
    for (std::uint32_t y = 0; y < image.height; ++y) {
        for (std::uint32_t x = 0; x < image.width; ++x) {
            // The lower half adds 2 and the right half adds 1, matching the order of the colours.
            // With 10 x 10 blocks, pixel (12, 3) is block 1, green, and (12, 15) is block 3,
            // white.
            const int block = (y >= block_height ? 2 : 0) + (x >= block_width ? 1 : 0);
            std::memcpy(image.data.data() + (static_cast<std::size_t>(y) * image.width + x) * 3, colours[block], 3);
        }
    }
    return image;
}

std::vector<std::uint8_t> encode(const image_ops::Image& image, const std::string& suffix,
                                 std::optional<int> orientation) {
    const std::uint32_t bytes = image_ops::sample_bytes(image.layout);
    const std::uint32_t channels = image_ops::channel_count(image.layout);
    VipsBandFormat format = bytes == 1 ? VIPS_FORMAT_UCHAR : bytes == 2 ? VIPS_FORMAT_USHORT : VIPS_FORMAT_FLOAT;
    // libvips only wraps this memory and does not copy it, so the pixels must outlive `source`;
    // the encoding below finishes before this function returns.
    vips::VImage source = vips::VImage::new_from_memory(const_cast<std::uint8_t*>(image.data.data()),
                                                        image.data.size(), static_cast<int>(image.width),
                                                        static_cast<int>(image.height), static_cast<int>(channels),
                                                        format);
    // Raw memory carries no colour meaning, so it is named here: one or two channels are grey,
    // more are RGB. Float samples take the same branch as 8-bit ones.
    VipsInterpretation interpretation = channels <= 2 ? (bytes == 2 ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_B_W)
                                                      : (bytes == 2 ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB);
    // The copy has a header of its own, on which the orientation can then be set; the pixels are
    // not touched.
    source = source.copy(vips::VImage::option()->set("interpretation", interpretation));
    if (orientation) source.set("orientation", *orientation);
    void* buffer = nullptr;
    size_t size = 0;
    vips::VOption* options = vips::VImage::option();
    if (suffix == ".jpg") options->set("Q", 100);
    // libvips writes these through ImageMagick only, which it does not pick by suffix.
    if (suffix == ".bmp" || suffix == ".ico" || suffix == ".exr" || suffix == ".dds") {
        // The format name is the suffix without its dot, ".bmp" becoming "bmp". The libvips call
        // takes over `options` and frees it, here as in the other branch.
        VipsBlob* blob = source.magicksave_buffer(options->set("format", suffix.c_str() + 1));
        std::size_t length = 0;
        const auto* data = static_cast<const std::uint8_t*>(vips_blob_get(blob, &length));
        std::vector<std::uint8_t> out(data, data + length);
        // The blob owns the bytes, so its reference is dropped only after they were copied.
        vips_area_unref(VIPS_AREA(blob));
        return out;
    }
    source.write_to_buffer(suffix.c_str(), &buffer, &size, options);
    std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + size);
    g_free(buffer);
    return out;
}

std::vector<std::uint8_t> encode_qoi(const image_ops::Image& image) {
    qoi_desc desc{image.width, image.height, static_cast<unsigned char>(image_ops::channel_count(image.layout)),
                  QOI_SRGB};
    int size = 0;
    // QOI knows only 3 or 4 channels; for other counts this returns null and leaves the size at 0,
    // so the result is empty. The buffer comes from malloc, hence free() and not g_free().
    void* data = qoi_encode(image.data.data(), &desc, &size);
    std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
    std::free(data);
    return out;
}

std::filesystem::path write_bytes(const TempDir& dir, const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const auto file = dir.path() / name;
    // Replaces a file of the same name. The stream closes on return, so the caller finds the bytes
    // written out.
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return file;
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace tesvani::test
