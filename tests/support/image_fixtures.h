#pragma once

#include "image_ops/image.h"
#include "support/temp_dir.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Generated image fixtures for the image tests: pixels, encoded files and a temporary folder.
namespace tesvani::test {

//! Sets up the image libraries once (asserts on failure).
void init_images();

//! A `width` x `height` image whose pixels differ (x and y gradients, channel by layout).
image_ops::Image gradient(std::uint32_t width, std::uint32_t height, image_ops::PixelLayout layout);
//! An 8-bit RGB image of 2 x 2 blocks of one colour each: red, green on top, blue, white below.
image_ops::Image quadrants(std::uint32_t block_width, std::uint32_t block_height);

//! Encodes 8/16-bit pixels with libvips by file suffix (".jpg", ".png", ".gif", ".webp",
//! ".tif", ".avif"; ".bmp", ".ico", ".exr", ".dds" through ImageMagick), optionally with an
//! EXIF orientation.
std::vector<std::uint8_t> encode(const image_ops::Image& image, const std::string& suffix,
                                 std::optional<int> orientation = std::nullopt);
//! QOI bytes of 8-bit RGB or RGBA pixels.
std::vector<std::uint8_t> encode_qoi(const image_ops::Image& image);

//! Writes bytes to a file in the folder and returns its path.
std::filesystem::path write_bytes(const TempDir& dir, const std::string& name, const std::vector<std::uint8_t>& bytes);

//! The whole content of a file as bytes; empty when it cannot be read.
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path);

}  // namespace tesvani::test
