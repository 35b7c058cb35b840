/*
 * Recognises camera raw files by extension and turns raw bytes into an Rgb8 Image. The extension
 * test never opens the file, so a match says nothing about its content; decoding is left to
 * `libraw::raw_rgb8`, whose pixel buffer is moved into the result.
 */
#include "image_raw/image_raw.h"

#include "image_raw/libraw.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

namespace tesvani::image_raw {
namespace {

constexpr std::array<std::string_view, 23> RAW_EXTENSIONS = {
    "MRW", "ARW", "SRF", "SR2", "MEF", "ORF", "ARI", "MOS", "SRW", "ERF", "KDC", "DCS",
    "RW2", "RAF", "DCR", "DNG", "CR2", "PEF", "CRW", "IIQ", "3FR", "NRW", "NEF"};

}  // namespace

std::vector<std::string> supported_formats() {
    return {RAW_EXTENSIONS.begin(), RAW_EXTENSIONS.end()};
}

bool is_raw(const std::filesystem::path& path) {
    std::error_code ec;
    // The error code overload keeps a file system error from throwing; it counts as "not raw".
    if (!std::filesystem::exists(path, ec) || ec) return false;
    if (!path.has_extension()) return false;
    // Drops the dot: "photo.cr2" gives "cr2", then "CR2" below. A name ending in a bare dot gives
    // an empty text, which matches no entry.
    std::string ext = path.extension().string().substr(1);
    for (char& c : ext) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return std::find(RAW_EXTENSIONS.begin(), RAW_EXTENSIONS.end(), ext) != RAW_EXTENSIONS.end();
}

utils::Result<image_ops::Image> raw_image_reader(std::span<const std::uint8_t> bytes) {
    auto raw = libraw::raw_rgb8(bytes);
    if (!raw) return utils::Error(raw.error().debug());
    // Widened to 64 bits before multiplying, so the byte count cannot wrap.
    const std::uint64_t needed = static_cast<std::uint64_t>(raw->width) * raw->height * 3u;
    if (raw->pixels.size() < needed) return utils::Error("Failed to create image buffer");
    image_ops::Image image;
    image.width = raw->width;
    image.height = raw->height;
    image.layout = image_ops::PixelLayout::Rgb8;
    image.data = std::move(raw->pixels);
    image.data.resize(needed);
    return image;
}

}  // namespace tesvani::image_raw
