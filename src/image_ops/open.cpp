#include "image_ops/open.h"

#include "image_meta/exif.h"
#include "image_ops/decode.h"
#include "image_ops/hash.h"
#include "image_ops/jpeg_shrink.h"
#include "image_ops/orientation.h"
#include "image_ops/resize.h"
#include "image_ops/vips_bridge.h"
#include "image_raw/image_raw.h"

#include <fmt/core.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

namespace tesvani::image_ops {
namespace {

std::string os_error_text(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

std::optional<std::uint32_t> orientation_of(std::span<const std::uint8_t> bytes) {
    // The HEIF decoder turns the picture by the container's own rotation; an EXIF orientation
    // there only repeats it and must not turn the picture twice.
    if (guess_format(bytes) == ImageFormat::Heif) return std::nullopt;
    const auto exif = image_meta::exif::ExifReader::from_bytes(bytes);
    if (!exif) return std::nullopt;
    return exif->orientation();
}

bool turns(std::optional<std::uint32_t> orientation) {
    return orientation && *orientation >= 2 && *orientation <= 8;
}

// The upright picture of a file's bytes, as `image_open` opens it.
utils::Result<Image> open_read(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                               std::optional<std::uint32_t> orientation) {
    if (image_raw::is_raw(path)) {
        // LibRaw already turns the picture by the raw file's own orientation.
        return image_raw::raw_image_reader(bytes);
    }
    auto image = decode(bytes);
    if (!image) return image;
    if (turns(orientation)) return apply_orientation(*image, *orientation);
    return image;
}

Image fitted(const Image& image, std::uint32_t edge) {
    auto fit = resize_image_opts(image, edge, edge, ResizeMode::Fit, 2, true);
    return fit ? std::move(*fit) : image;
}

// A plain JPEG photo hashed and fitted as libjpeg decodes its rows; none for JPEGs of other
// kinds, which libvips decodes.
utils::Result<std::optional<HashedFit>> plain_jpeg_hashed_fit(std::span<const std::uint8_t> bytes,
                                                              std::uint32_t edge) {
    auto reader = jpeg_shrink::Reader::open_bytes(bytes);
    if (!reader) return std::move(reader).error();
    if (!*reader) return std::optional<HashedFit>{};
    const std::uint32_t width = (*reader)->width();
    const std::uint32_t height = (*reader)->height();
    if (auto checked = check_declared_size(width, height); !checked) return std::move(checked).error();
    const PixelLayout layout = (*reader)->layout();
    auto rows = RowResize::create(width, height, layout, edge, edge, ResizeMode::Fit, 2, true);
    if (!rows) return std::move(rows).error();
    const std::size_t row_bytes = std::size_t{width} * channel_count(layout);
    PieceHash hash(std::uint64_t{row_bytes} * height);
    auto read = (*reader)->each_row([&](const std::uint8_t* row) {
        hash.feed(row, row_bytes);
        rows->push(row);
    });
    if (!read) return std::move(read).error();
    return std::optional(HashedFit{hash.hex(), rows->finish()});
}

}  // namespace

utils::Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return utils::Error(os_error_text(errno));
    std::vector<std::uint8_t> bytes;
    // A plain file is read into a buffer of its size at once; what follows (a file still being
    // written) and other files come in chunks.
    struct stat info {};
    if (::fstat(::fileno(file.get()), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        bytes.resize(static_cast<std::size_t>(info.st_size));
        bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file.get()));
        if (std::ferror(file.get())) return utils::Error(os_error_text(errno ? errno : EIO));
    }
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
    const std::string name = path.string();
    const image_meta::exif::WarningSubject subject(name);
    auto bytes = read_file(path);
    if (!bytes) return std::move(bytes).error();
    return open_read(path, *bytes, orientation_of(*bytes));
}

utils::Result<HashedFit> open_hashed_fit(const std::filesystem::path& path, std::uint32_t edge) {
    const std::string name = path.string();
    const image_meta::exif::WarningSubject subject(name);
    auto bytes = read_file(path);
    if (!bytes) return std::move(bytes).error();
    const auto orientation = orientation_of(*bytes);
    const auto whole = [&]() -> utils::Result<HashedFit> {
        auto image = open_read(path, *bytes, orientation);
        if (!image) return std::move(image).error();
        return HashedFit{image_hash(*image), fitted(*image, edge)};
    };
    // A turned picture's first row is known only once the last is decoded; the other decoders
    // give whole pictures anyway.
    const ImageFormat format = guess_format(*bytes);
    if (turns(orientation) || image_raw::is_raw(path) || format == ImageFormat::Qoi ||
        format == ImageFormat::Farbfeld || format == ImageFormat::Unknown || format == ImageFormat::Tga ||
        format == ImageFormat::Avif || format == ImageFormat::Pcx) {
        return whole();
    }
    if (format == ImageFormat::Jpeg) {
        auto plain = plain_jpeg_hashed_fit(*bytes, edge);
        if (!plain) return std::move(plain).error();
        if (*plain) return std::move(**plain);
    }
    auto loaded = vips_bridge::load(*bytes);
    if (!loaded) return std::move(loaded).error();
    auto normalised = vips_bridge::normalise(std::move(*loaded));
    if (!normalised) return std::move(normalised).error();
    const auto width = static_cast<std::uint32_t>(normalised->image.width());
    const auto height = static_cast<std::uint32_t>(normalised->image.height());
    auto rows = RowResize::create(width, height, normalised->layout, edge, edge, ResizeMode::Fit, 2, true);
    // Deeper samples are converted whole before they are resized.
    if (!rows) return whole();
    const std::size_t row_bytes = std::size_t{width} * channel_count(normalised->layout);
    PieceHash hash(std::uint64_t{row_bytes} * height);
    auto read = vips_bridge::each_row(*normalised, [&](const std::uint8_t* row) {
        hash.feed(row, row_bytes);
        rows->push(row);
    });
    if (!read) return std::move(read).error();
    return HashedFit{hash.hex(), rows->finish()};
}

utils::Result<Image> image_open_buff(std::vector<std::uint8_t> bytes) {
    const auto orientation = orientation_of(bytes);
    auto image = decode(bytes);
    if (image) {
        if (turns(orientation))
            return apply_orientation(*image, *orientation);
        return image;
    }
    // Without a file name, camera raw data is only known by the image decoders failing on it.
    return image_raw::raw_image_reader(bytes);
}

}  // namespace tesvani::image_ops
