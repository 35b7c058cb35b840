#include "image_ops/open.h"

#include "image_meta/exif.h"
#include "image_ops/decode.h"
#include "image_ops/orientation.h"
#include "image_raw/image_raw.h"

#include <fmt/core.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

namespace tesvani::image_ops {
namespace {

std::string os_error_text(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

std::optional<std::uint32_t> orientation_of(std::span<const std::uint8_t> bytes) {
    const auto exif = image_meta::exif::ExifReader::from_bytes(bytes);
    if (!exif) return std::nullopt;
    return exif->orientation();
}

}  // namespace

utils::Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return utils::Error(os_error_text(errno));
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[65536];
    for (;;) {
        const std::size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
        bytes.insert(bytes.end(), chunk, chunk + n);
        if (n < sizeof chunk) {
            if (std::ferror(file.get())) return utils::Error(os_error_text(errno ? errno : EIO));
            break;
        }
    }
    return bytes;
}

utils::Result<Image> image_open(const std::filesystem::path& path) {
    auto bytes = read_file(path);
    if (!bytes) return std::move(bytes).error();
    const auto orientation = orientation_of(*bytes);
    if (image_raw::is_raw(path)) {
        // LibRaw already turns the picture by the raw file's own orientation.
        return image_raw::raw_image_reader(*bytes);
    }
    auto image = decode(*bytes);
    if (!image) return image;
    if (orientation && *orientation >= 2 && *orientation <= 8)
        return apply_orientation(*image, *orientation);
    return image;
}

utils::Result<Image> image_open_buff(std::vector<std::uint8_t> bytes) {
    const auto orientation = orientation_of(bytes);
    auto image = decode(bytes);
    if (image) {
        if (orientation && *orientation >= 2 && *orientation <= 8)
            return apply_orientation(*image, *orientation);
        return image;
    }
    // Without a file name, camera raw data is only known by the image decoders failing on it.
    return image_raw::raw_image_reader(bytes);
}

}  // namespace tesvani::image_ops
