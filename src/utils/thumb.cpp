#include "utils/thumb.h"

#include "image_ops/fmt/to_buff.h"
#include "image_ops/image.h"
#include "image_ops/open.h"
#include "image_ops/open_fit.h"
#include "image_ops/resize.h"
#include "image_raw/image_raw.h"
#include "utils/dir.h"
#include "utils/file_hash_memo.h"
#include "utils/hash.h"

#include <fmt/core.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <system_error>

namespace tesvani::utils::thumb {
namespace fs = std::filesystem;
namespace {

constexpr std::uint8_t WEBP = static_cast<std::uint8_t>(image_ops::fmt::EncodeFormat::WebP);
constexpr std::uint8_t PNG = static_cast<std::uint8_t>(image_ops::fmt::EncodeFormat::Png);
constexpr std::uint8_t QUALITY = 90;
constexpr const char* UNSUPPORTED = "不支持的图片格式";
// A few MB of paths and hashes; in a larger library photos scrolled back to are hashed again.
constexpr std::size_t REMEMBERED_HASHES = 16384;

// What warm requests share: the hashes of unchanged photos, and the cache folder last resolved.
// Resolving the folder probes the work directory by creating a file, dearer than serving an entry.
struct Cell {
    FileHashMemo hashes{REMEMBERED_HASHES};
    // Guards folder, which is swapped whole and never changed in place.
    std::mutex mutex;
    std::shared_ptr<const std::string> folder;

    std::shared_ptr<const std::string> known_folder() {
        std::lock_guard lock(mutex);
        return folder;
    }
};

Cell& THUMBS() {
    static Cell cell;
    return cell;
}

// The size a caller asked for, bounded so that a huge value cannot exhaust memory.
Result<std::uint32_t> checked_size(std::optional<std::uint32_t> size) {
    const auto s = size.value_or(DEFAULT_SIZE);
    if (s < 1 || s > MAX_SIZE) {
        return Error(fmt::format("400|thumbnail size must be between 1 and {}, got {}", MAX_SIZE, s));
    }
    return s;
}

Result<std::vector<std::uint8_t>> read_bytes(const fs::path& path) {
    auto bytes = image_ops::read_file(path);
    if (!bytes) return std::move(bytes).error().context(fmt::format("read {}", path.string()));
    return bytes;
}

Result<void> create_parent(const fs::path& path) {
    std::error_code ec;
    if (fs::exists(path.parent_path(), ec)) return ok();
    fs::create_directories(path.parent_path(), ec);
    if (ec) return Error(ec.message()).context(fmt::format("create {}", path.parent_path().string()));
    return ok();
}

// Written beside the entry and renamed into place, so a reader never sees half a file.
Result<void> write_entry(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    const auto staged = path.parent_path() / fmt::format(".{}.{:016x}", path.filename().string(), generator());
    {
        std::ofstream out(staged, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) {
            std::error_code ignored;
            fs::remove(staged, ignored);
            return Error(std::error_code(errno, std::generic_category()).message())
                .context(fmt::format("write {}", path.string()));
        }
    }
    std::error_code ec;
    fs::rename(staged, path, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(staged, ignored);
        return Error(ec.message()).context(fmt::format("write {}", path.string()));
    }
    return ok();
}

Result<std::vector<std::uint8_t>> scale_and_encode(const image_ops::Image& image, std::uint32_t size) {
    auto scaled = image_ops::resize_image_opts(image, size, size, image_ops::ResizeMode::Fit, 1, true);
    if (!scaled) return std::move(scaled).error().context("scale the thumbnail");
    // A picture already at its size keeps the decoder's layout (grey, 16-bit); the encoder
    // takes 8-bit RGB or RGBA, as the scaler gives.
    if (scaled->layout != image_ops::PixelLayout::Rgb8 && scaled->layout != image_ops::PixelLayout::Rgba8) {
        *scaled = image_ops::to_rgb8(*scaled);
    }
    auto bytes = image_ops::fmt::to_buff(WEBP, *scaled, QUALITY);
    if (!bytes) return std::move(bytes).error().context("encode the thumbnail");
    return bytes;
}

// Common photo formats shrink while decoding; raw files keep their own decoder and rarer
// formats are decoded whole, then scaled by the same rule.
Result<image_ops::Image> open_for_thumbnail(const fs::path& source, std::uint32_t edge) {
    if (image_raw::is_raw(source)) return image_ops::image_open(source);
    auto fitted = image_ops::open_fit(source, edge);
    if (!fitted) return std::move(fitted).error();
    if (*fitted) return std::move(**fitted);
    return image_ops::image_open(source);
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

fs::path cache_entry(const fs::path& thumb_folder, const std::string& hash, std::uint32_t size) {
    if (size == DEFAULT_SIZE) return thumb_folder / (hash + ".webp.ext");
    return thumb_folder / fmt::format("{}-{}.webp.ext", hash, size);
}

namespace {

// The whole file, or none when there is no such file. Entries are only ever replaced whole, so the
// size at opening is all there is to read.
Result<std::optional<std::vector<std::uint8_t>>> read_if_present(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
        return std::optional<std::vector<std::uint8_t>>();
    }
    auto fail = [&path, fd](int code) {
        if (fd >= 0) ::close(fd);
        return Error(std::error_code(code, std::generic_category()).message())
            .context(fmt::format("read {}", path));
    };
    if (fd < 0) return fail(errno);
    struct stat info {};
    if (::fstat(fd, &info) != 0) return fail(errno);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    bytes.resize(done);
    return std::optional(std::move(bytes));
}

// The cached picture for a content hash and edge in the folder: for the default edge a provided
// picture first (it has no known size, so it only stands in for that one), then the entry.
Result<std::optional<std::vector<std::uint8_t>>> find_cached(const std::string& folder,
                                                             const std::string& hash,
                                                             std::uint32_t edge) {
    std::string path = folder;
    path += '/';
    path += hash;
    if (edge == DEFAULT_SIZE) {
        const auto stem = path.size();
        path += ".image.bin";
        auto provided = read_if_present(path);
        if (!provided || *provided) return provided;
        path.resize(stem);
    } else {
        path += fmt::format("-{}", edge);
    }
    path += ".webp.ext";
    return read_if_present(path);
}

}  // namespace

Result<std::vector<std::uint8_t>> thumbnail(const fs::path& source, std::optional<std::uint32_t> size) {
    auto edge = checked_size(size);
    if (!edge) return std::move(edge).error();
    auto& cell = THUMBS();
    auto hash = cell.hashes.hash(source);
    if (!hash) return std::move(hash).error();

    // Entries are named by content, so one found in the folder resolved before is right even if
    // the folder would resolve elsewhere now; anything else there pays for resolving it again.
    const auto known = cell.known_folder();
    if (known) {
        auto cached = find_cached(*known, *hash, *edge);
        if (cached && *cached) return std::move(**cached);
    }
    const auto folder = dir::cache("thumb");
    if (!known || folder.native() != *known) {
        auto resolved = std::make_shared<const std::string>(folder.native());
        {
            std::lock_guard lock(cell.mutex);
            cell.folder = std::move(resolved);
        }
        auto cached = find_cached(folder.native(), *hash, *edge);
        if (!cached) return std::move(cached).error();
        if (*cached) return std::move(**cached);
    }

    const auto entry = cache_entry(folder, *hash, *edge);
    if (auto r = create_parent(entry); !r) return std::move(r).error();
    auto image = open_for_thumbnail(source, *edge);
    if (!image) return std::move(image).error().context(fmt::format("open {}", source.string()));
    auto bytes = scale_and_encode(*image, *edge);
    if (!bytes) return std::move(bytes).error();
    if (auto r = write_entry(entry, *bytes); !r) return std::move(r).error();
    return bytes;
}

Result<bool> is_cached(const fs::path& source) {
    auto& cell = THUMBS();
    auto hash = cell.hashes.hash(source);
    if (!hash) return std::move(hash).error();
    const auto known = cell.known_folder();
    if (!known) return false;
    struct stat info {};
    const std::string stem = *known + '/' + *hash;
    return ::stat((stem + ".image.bin").c_str(), &info) == 0 || ::stat((stem + ".webp.ext").c_str(), &info) == 0;
}

Result<void> thumbnail_image(const fs::path& source, std::optional<std::uint32_t> size,
                             const image_ops::Image& image) {
    auto edge = checked_size(size);
    if (!edge) return std::move(edge).error();
    auto hash = THUMBS().hashes.hash(source);
    if (!hash) return std::move(hash).error();
    const auto entry = cache_entry(dir::cache("thumb"), *hash, *edge);
    std::error_code ec;
    if (fs::exists(entry, ec)) return ok();
    if (auto r = create_parent(entry); !r) return r;
    auto bytes = scale_and_encode(image, *edge);
    if (!bytes) return std::move(bytes).error();
    return write_entry(entry, *bytes);
}

Result<std::vector<std::uint8_t>> image_raw(const fs::path& path) {
    const auto extension = path.extension().native();
    if (extension.size() < 2) return Error(UNSUPPORTED);
    const auto ext = lower(extension.substr(1));
    std::string upper = ext;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    const auto raw = image_raw::supported_formats();
    // Browsers show neither camera raw nor HEIF and TIFF pictures: those are sent converted.
    const bool converted = ext == "heic" || ext == "heif" || ext == "tif" || ext == "tiff";
    if (converted || std::find(raw.begin(), raw.end(), upper) != raw.end()) {
        auto image = image_ops::image_open(path);
        if (!image) return std::move(image).error().context(fmt::format("open {}", path.string()));
        return image_ops::fmt::to_buff(WEBP, *image, QUALITY);
    }
    for (const char* web : {"gif", "jpg", "png", "avif", "jpeg", "webp"}) {
        if (ext == web) return read_bytes(path);
    }
    return Error(UNSUPPORTED);
}

Result<std::vector<std::uint8_t>> empty(std::optional<std::uint32_t> size) {
    auto edge = checked_size(size);
    if (!edge) return std::move(edge).error();
    image_ops::Image image;
    image.width = *edge;
    image.height = *edge;
    image.layout = image_ops::PixelLayout::Rgba8;
    image.data.assign(std::size_t{*edge} * *edge * 4, 0);
    return image_ops::fmt::to_buff(PNG, image, 100);
}

std::string_view media_type(std::span<const std::uint8_t> bytes) {
    const std::string_view head(reinterpret_cast<const char*>(bytes.data()), std::min<std::size_t>(bytes.size(), 16));
    if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP") return "image/webp";
    if (head.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
    if (head.starts_with("\xff\xd8\xff")) return "image/jpeg";
    if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "image/gif";
    if (head.size() >= 12 && (head.substr(4, 8) == "ftypavif" || head.substr(4, 8) == "ftypavis")) return "image/avif";
    return "application/octet-stream";
}

}  // namespace tesvani::utils::thumb
